// A character n-gram model of English text, for weighing the readings of a
// line as they are decoded: blurred print often leaves the recogniser torn
// between letters that only the text around them tells apart ("progress"
// against "progrov").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarq {

class CharLanguageModel {
public:
    // Longest n-gram a model may hold: its characters (7 bits each) and its
    // length are packed into one 64-bit key.
    static constexpr int kMaxOrder = 8;

    // A model of `order` (1..kMaxOrder) from n-gram counts: each n-gram 1 to
    // `order` characters of printable ASCII (space included), its count above
    // 0. An n-gram given twice counts twice. Throws std::invalid_argument
    // naming the first n-gram that breaks this.
    CharLanguageModel(int order, const std::vector<std::pair<std::string, uint32_t>>& ngrams);

    // The model of a text file: the line "tarq-char-lm 1", the line "order N",
    // then one n-gram a line as "<count>\t<n-gram>" (the n-gram may begin or
    // end with spaces; a trailing '\r' is dropped). Throws std::runtime_error
    // naming the file, and the line where one is at fault, when it cannot be
    // read or breaks this.
    static CharLanguageModel from_file(const std::string& path);

    int order() const { return order_; }

    // Natural log of the probability of `next` after `context`, of which the
    // last order() - 1 characters count (fewer at a line's start), by
    // Witten-Bell interpolation of the n-grams down to a uniform choice among
    // the 95 printable characters. Context characters before one outside
    // printable ASCII do not count; such a `next` gets the uniform share.
    float log_prob(std::string_view context, char next) const;

private:
    struct Context {
        uint64_t key;
        uint64_t total;  // counts of the n-grams it starts
        uint64_t types;  // how many different characters follow it
    };

    int order_;
    std::vector<std::pair<uint64_t, uint64_t>> ngrams_;  // key -> count, by key
    std::vector<Context> contexts_;                      // by key
};

}  // namespace tarq
