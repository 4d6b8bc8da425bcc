// The Vietnamese recogniser's alphabet, read from vocab.json: a JSON object
// with "chars" (array of strings, entry i is token id i + 4) and
// "total_vocab_size" (number or boolean, stored only).
//
// Size bound: the file is at most kMaxVocabBytes (4 MiB) and "chars" holds 1 to
// kMaxVocabChars (65,536) entries. The shipped vocabulary is a few kilobytes
// and a few hundred entries; the bound only stops a wrong or hostile file from
// costing gigabytes of memory before it is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarq {

constexpr std::uintmax_t kMaxVocabBytes = 4u << 20;
constexpr std::size_t kMaxVocabChars = 65536;

class Vocabulary {
public:
    // Loads `vocab_path`. Throws std::runtime_error "Cannot open vocab file: "
    // + path when it is missing, not a regular file or cannot be opened;
    // std::runtime_error naming the path when the file or its "chars" is past
    // the size bound or "chars" is empty; and nlohmann::json's parse_error or
    // type_error for a malformed file. Never yields a partial vocabulary.
    explicit Vocabulary(const std::string& vocab_path);

    // Text of the ids after the first 1 (or from the start when there is none)
    // up to the first 2 after it; special texts and unknown ids add nothing.
    std::string decode(const std::vector<int32_t>& ids) const;

    // Each id's text, indexed by id up to the highest; empty for the special
    // tokens.
    std::vector<std::string> texts() const;

    std::size_t size() const { return id_to_token_.size(); }
    int32_t total_vocab_size() const { return total_vocab_size_; }

private:
    std::map<int32_t, std::string> id_to_token_;
    int32_t total_vocab_size_ = 0;
};

}  // namespace tarq
