#include "recognition/word_list.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace tarq {

namespace {

uint32_t letter_set(std::string_view lower) {
    uint32_t set = 0;
    for (char c : lower) set |= 1u << ((c - 'a') & 31);
    return set;
}

int bit_count(uint32_t x) {
    int n = 0;
    for (; x; x &= x - 1) ++n;
    return n;
}

bool ascii_letters(const std::string& word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

}  // namespace

WordList::WordList(const std::vector<std::string>& words) {
    for (const std::string& word : words) {
        if (!ascii_letters(word)) continue;
        std::string lower = word;
        for (char& c : lower) c = static_cast<char>(c | 0x20);
        if (!words_.insert(lower).second) continue;
        if (by_length_.size() <= lower.size()) by_length_.resize(lower.size() + 1);
        by_length_[lower.size()].push_back(std::move(lower));
    }
    letters_.resize(by_length_.size());
    for (size_t n = 0; n < by_length_.size(); ++n) {
        std::sort(by_length_[n].begin(), by_length_[n].end());
        for (const std::string& word : by_length_[n]) letters_[n].push_back(letter_set(word));
    }
}

WordList WordList::from_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read word list: " + path);
    std::vector<std::string> words;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        words.push_back(std::move(line));
    }
    if (in.bad()) throw std::runtime_error("Cannot read word list: " + path);
    WordList list(words);
    if (list.size() == 0) throw std::runtime_error("Word list holds no word of ASCII letters: " + path);
    return list;
}

int edit_distance_within(std::string_view a, std::string_view b, int limit) {
    const int n = static_cast<int>(a.size());
    const int m = static_cast<int>(b.size());
    if (std::abs(n - m) > limit) return limit + 1;
    std::vector<int> row(static_cast<size_t>(m) + 1), next(row.size());
    for (int j = 0; j <= m; ++j) row[static_cast<size_t>(j)] = j;
    for (int i = 1; i <= n; ++i) {
        next[0] = i;
        int best = next[0];
        for (int j = 1; j <= m; ++j) {
            const size_t J = static_cast<size_t>(j);
            const int substitution = row[J - 1] + (a[static_cast<size_t>(i - 1)] != b[J - 1]);
            next[J] = std::min({substitution, row[J] + 1, next[J - 1] + 1});
            best = std::min(best, next[J]);
        }
        if (best > limit) return limit + 1;  // no cell of a later row can be smaller
        row.swap(next);
    }
    return std::min(row[static_cast<size_t>(m)], limit + 1);
}

std::vector<std::pair<std::string_view, int>> WordList::near(std::string_view lower, int max_edits) const {
    std::vector<std::pair<std::string_view, int>> found;
    const int n = static_cast<int>(lower.size());
    const uint32_t letters = letter_set(lower);
    for (int length = std::max(1, n - max_edits); length <= n + max_edits; ++length) {
        if (static_cast<size_t>(length) >= by_length_.size()) break;
        const std::vector<std::string>& group = by_length_[static_cast<size_t>(length)];
        const std::vector<uint32_t>& sets = letters_[static_cast<size_t>(length)];
        for (size_t k = 0; k < group.size(); ++k) {
            // Each letter one word has and the other lacks takes an edit of
            // its own on that word's side: a cheap bound that passes over
            // most of the list.
            if (bit_count(letters & ~sets[k]) > max_edits || bit_count(sets[k] & ~letters) > max_edits) continue;
            const int edits = edit_distance_within(lower, group[k], max_edits);
            if (edits > 0 && edits <= max_edits) found.emplace_back(group[k], edits);
        }
    }
    return found;
}

}  // namespace tarq
