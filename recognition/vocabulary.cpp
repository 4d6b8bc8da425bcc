#include "recognition/vocabulary.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>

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
    // A directory opens as a stream on Linux and fails only on the first read,
    // with a message that does not name the file; it cannot be a vocabulary.
    std::error_code ignored;
    std::ifstream file(vocab_path);
    if (!file.is_open() || std::filesystem::is_directory(vocab_path, ignored)) {
        throw std::runtime_error("Cannot open vocab file: " + vocab_path);
    }
    nlohmann::json document = nlohmann::json::parse(file, nullptr, true, false);

    // Mutable member access on purpose: a top-level null becomes an object and
    // a missing member reads as null, so the type errors name what was found.
    const std::vector<std::string> chars = document["chars"].get<std::vector<std::string>>();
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
