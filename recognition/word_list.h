// A list of English words (lower-case ASCII letters) and the words of it
// within a few edits of a given one, for correcting unsure readings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarq {

class WordList {
public:
    // Words of `words` made of ASCII letters only, lower-cased; other
    // entries (possessives, accented words, empty lines) are skipped, and a
    // word given twice is kept once.
    explicit WordList(const std::vector<std::string>& words);

    // The words of a UTF-8 text file, one per line (a trailing '\r' is
    // dropped). Throws std::runtime_error when the file cannot be read or
    // holds no word of ASCII letters.
    static WordList from_file(const std::string& path);

    size_t size() const { return words_.size(); }

    // `lower` must be lower-case to be found.
    bool contains(std::string_view lower) const { return words_.count(std::string(lower)) != 0; }

    // The words within `max_edits` insertions, deletions and substitutions of
    // `lower` (itself excluded), each with its edit count: shortest first, then
    // in alphabetical order.
    std::vector<std::pair<std::string_view, int>> near(std::string_view lower, int max_edits) const;

private:
    std::unordered_set<std::string> words_;
    std::vector<std::vector<std::string>> by_length_;  // [n]: the words of n letters, sorted
    std::vector<std::vector<uint32_t>> letters_;       // [n][k]: the letters word k of by_length_[n] holds, a bit each
};

// Levenshtein distance of `a` and `b` when at most `limit`, else limit + 1.
int edit_distance_within(std::string_view a, std::string_view b, int limit);

}  // namespace tarq
