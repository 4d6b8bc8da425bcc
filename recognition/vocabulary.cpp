#include "recognition/vocabulary.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tarq {

namespace {

const char* const kSpecialTexts[] = {"<pad>", "<sos>", "<eos>", "<mask>"};
constexpr int32_t kStartId = 1;
constexpr int32_t kEndId = 2;

bool is_special_text(const std::string& text) {
    for (const char* special : kSpecialTexts) {
        if (text == special) return true;
    }
    return false;
}

}  // namespace

Vocabulary::Vocabulary(const std::string& vocab_path) {
    // Only a regular file is opened: a directory opens as a stream on Linux and
    // fails on the first read with a message that does not name the file, and
    // a named pipe would block the open until a writer comes.
    struct stat info {};
    if (::stat(vocab_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw std::runtime_error("Cannot open vocab file: " + vocab_path);
    }
    if (static_cast<std::uintmax_t>(info.st_size) > kMaxVocabBytes) {
        throw std::runtime_error("Vocabulary " + vocab_path + " is " + std::to_string(info.st_size) +
                                 " bytes; a vocabulary file holds at most " + std::to_string(kMaxVocabBytes));
    }
    std::ifstream file(vocab_path, std::ios::binary);
    if (!file.is_open()) throw std::runtime_error("Cannot open vocab file: " + vocab_path);
    // The read stops one byte past the size seen above, so a file that grew
    // since is noticed rather than read past the bound or cut short.
    std::string text(static_cast<size_t>(info.st_size) + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (file.gcount() != info.st_size) {
        throw std::runtime_error("Vocabulary " + vocab_path + " changed while it was read");
    }
    text.resize(static_cast<size_t>(info.st_size));
    nlohmann::json document = nlohmann::json::parse(text, nullptr, true, false);
    text = std::string();

    // Mutable member access on purpose: a top-level null becomes an object and
    // a missing member reads as null, so the type errors name what was found.
    const std::vector<std::string> chars = document["chars"].get<std::vector<std::string>>();
    if (chars.empty() || chars.size() > kMaxVocabChars) {
        throw std::runtime_error("Vocabulary " + vocab_path + ": \"chars\" must hold 1 to " +
                                 std::to_string(kMaxVocabChars) + " entries, found " + std::to_string(chars.size()));
    }
    const nlohmann::json& total = document["total_vocab_size"];
    if (total.is_boolean()) {
        total_vocab_size_ = total.get<bool>() ? 1 : 0;
    } else if (total.is_number_float()) {
        // Truncated toward zero; saturated rather than cast out of range.
        const double value = std::trunc(total.get<double>());
        total_vocab_size_ = value >= 2147483647.0    ? INT32_MAX
                            : value <= -2147483648.0 ? INT32_MIN
                                                     : static_cast<int32_t>(value);
    } else {
        total_vocab_size_ = total.get<int32_t>();  // throws type_error 302 for anything but a number
    }

    for (int32_t id = 0; id < 4; ++id) id_to_token_.emplace(id, kSpecialTexts[id]);
    for (size_t i = 0; i < chars.size(); ++i) id_to_token_.emplace(static_cast<int32_t>(i + 4), chars[i]);
}

std::vector<std::string> Vocabulary::texts() const {
    std::vector<std::string> out(static_cast<size_t>(id_to_token_.rbegin()->first) + 1);
    for (const auto& [id, text] : id_to_token_) {
        if (!is_special_text(text)) out[static_cast<size_t>(id)] = text;
    }
    return out;
}

std::string Vocabulary::decode(const std::vector<int32_t>& ids) const {
    size_t start = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == kStartId) {
            start = i + 1;
            break;
        }
    }
    std::string text;
    for (size_t i = start; i < ids.size() && ids[i] != kEndId; ++i) {
        const auto entry = id_to_token_.find(ids[i]);
        if (entry == id_to_token_.end() || is_special_text(entry->second)) continue;
        text += entry->second;
    }
    return text;
}

}  // namespace tarq
