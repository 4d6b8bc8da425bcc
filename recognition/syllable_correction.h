// Unsure Vietnamese marks read again against word counts. Blurred print
// leaves the recogniser torn between marks of one letter ("để" and "đế",
// "của" and "cúa"): its decoder was trained on syllables drawn evenly from a
// word list, so it does not know that one of them is far more common. Where
// it had a second choice of the same letter with other marks, the word whose
// marks the recogniser's scores and the counts together find likelier is
// kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarq {

// Counts of words (lower case, NFC UTF-8) and of pairs of words that follow
// each other in running text.
class SyllableModel {
public:
    // `entries` are (word, count) or ("word word", count), counts above 0; an
    // entry given twice counts twice. Throws std::invalid_argument naming an
    // entry that is empty, holds other white space than one space between
    // two words, or has a count of 0.
    explicit SyllableModel(const std::vector<std::pair<std::string, uint32_t>>& entries);

    // The model of a text file: the line "tarq-syllables 1", then one entry a
    // line as "<count>\t<word>" or "<count>\t<word> <word>" (a trailing '\r'
    // is dropped). Throws std::runtime_error naming the file, and the line
    // where one is at fault, when it cannot be read or breaks this.
    static SyllableModel from_file(const std::string& path);

    // Natural log of the probability of `word` after `previous` (empty: at a
    // line's start, or after anything but one space): the pair's count
    // interpolated with the word's own by Witten-Bell, the word's own count
    // smoothed by half a count so that an unseen word is possible.
    double log_prob(std::string_view previous, std::string_view word) const;

private:
    struct Follows {
        uint64_t total = 0;  // counts of the pairs it starts
        uint64_t types = 0;  // how many different words follow it
    };

    std::unordered_map<std::string, uint64_t> words_;
    std::unordered_map<std::string, uint64_t> pairs_;  // "previous word" -> count
    std::unordered_map<std::string, Follows> follows_;
    uint64_t total_ = 0;
};

// A token the recogniser might have read at a step in place of the one it
// took, with its probability there.
struct TokenChoice {
    int64_t token = 0;
    float probability = 0.0f;
};

struct SyllableCorrection {
    // Choices below this probability are not looked at.
    float choice_from = 0.01f;
    // At most this many letters a word are looked at again: those read least
    // surely.
    int max_letters = 4;
    // The counts' log-probabilities count this much beside the recogniser's.
    float weight = 1.0f;
};

// The lower-case form of a Vietnamese letter (a precomposed vowel with its
// marks, đ, or an ASCII letter) and the bare letter it is written on
// ('a' for "ẩ", 'd' for "Đ"); false for anything else.
bool vietnamese_letter(std::string_view text, std::string& lower, char& bare, bool& upper);

// Corrects the words of a greedy reading. `texts` gives each token's text
// (empty for special tokens); `tokens`, `probs` (each token's probability)
// and `choices` (per token, the other tokens the recogniser might have read
// there) are parallel. A word is a run of letter tokens; a letter may become
// one of its step's choices that is the same bare letter in the same case.
// `tokens` and `probs` are changed in place.
void correct_syllables(const std::vector<std::string>& texts, const SyllableModel& model,
                       const SyllableCorrection& settings, const std::vector<std::vector<TokenChoice>>& choices,
                       std::vector<int64_t>& tokens, std::vector<float>& probs);

}  // namespace tarq
