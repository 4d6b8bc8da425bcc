#include "recognition/char_lm.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace tarq {

namespace {

constexpr int kPrintable = 95;  // 0x20 (space) to 0x7E

bool printable(char c) { return c >= 0x20 && c <= 0x7E; }

uint64_t key_of(std::string_view text) {
    uint64_t key = static_cast<uint64_t>(text.size()) << 56;
    for (size_t i = 0; i < text.size(); ++i) key |= static_cast<uint64_t>(text[i] & 0x7F) << (7 * i);
    return key;
}

template <typename Entry>
const Entry* find(const std::vector<Entry>& sorted, uint64_t key, uint64_t (*key_of_entry)(const Entry&)) {
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), key,
                                     [&](const Entry& e, uint64_t k) { return key_of_entry(e) < k; });
    return it != sorted.end() && key_of_entry(*it) == key ? &*it : nullptr;
}

}  // namespace

CharLanguageModel::CharLanguageModel(int order, const std::vector<std::pair<std::string, uint32_t>>& ngrams)
    : order_(order) {
    if (order < 1 || order > kMaxOrder) {
        throw std::invalid_argument("a character model's order is 1 to " + std::to_string(kMaxOrder) + ", got " +
                                    std::to_string(order));
    }
    std::vector<std::pair<uint64_t, uint64_t>> keyed;
    keyed.reserve(ngrams.size());
    for (const auto& [text, count] : ngrams) {
        if (text.empty() || static_cast<int>(text.size()) > order || count == 0 ||
            !std::all_of(text.begin(), text.end(), printable)) {
            throw std::invalid_argument("expected n-grams of 1 to " + std::to_string(order) +
                                        " printable ASCII characters with counts above 0, got \"" + text +
                                        "\" counted " + std::to_string(count));
        }
        keyed.emplace_back(key_of(text), count);
    }
    std::sort(keyed.begin(), keyed.end());
    for (const auto& [key, count] : keyed) {
        if (!ngrams_.empty() && ngrams_.back().first == key) {
            ngrams_.back().second += count;
        } else {
            ngrams_.emplace_back(key, count);
        }
    }
    // An n-gram's context is its characters but the last: the same key with
    // the last 7 bits cleared and the length one less.
    std::vector<Context> contexts;
    contexts.reserve(ngrams_.size());
    for (const auto& [key, count] : ngrams_) {
        const uint64_t length = key >> 56;
        const uint64_t chars = key & ((uint64_t{1} << 56) - 1) & ~(uint64_t{0x7F} << (7 * (length - 1)));
        contexts.push_back({((length - 1) << 56) | chars, count, 1});
    }
    std::sort(contexts.begin(), contexts.end(), [](const Context& a, const Context& b) { return a.key < b.key; });
    for (const Context& c : contexts) {
        if (!contexts_.empty() && contexts_.back().key == c.key) {
            contexts_.back().total += c.total;
            contexts_.back().types += 1;
        } else {
            contexts_.push_back(c);
        }
    }
}

CharLanguageModel CharLanguageModel::from_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read the character model " + path);
    const auto fault = [&](size_t line, const std::string& what) {
        return std::runtime_error("Character model " + path + ", line " + std::to_string(line) + ": " + what);
    };
    std::string line;
    size_t number = 0;
    const auto next_line = [&]() {
        if (!std::getline(in, line)) return false;
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    };
    if (!next_line() || line != "tarq-char-lm 1") throw fault(1, "expected \"tarq-char-lm 1\"");
    if (!next_line() || line.rfind("order ", 0) != 0 || line.size() != 7 || line[6] < '1' ||
        line[6] > '0' + kMaxOrder) {
        throw fault(2, "expected \"order N\" with N from 1 to " + std::to_string(kMaxOrder));
    }
    const int order = line[6] - '0';
    std::vector<std::pair<std::string, uint32_t>> ngrams;
    while (next_line()) {
        const size_t tab = line.find('\t');
        if (tab == 0 || tab == std::string::npos || tab > 9 ||
            !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(tab),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            throw fault(number, "expected \"<count>\\t<n-gram>\", a count of 1 to 9 digits");
        }
        const unsigned long count = std::stoul(line.substr(0, tab));
        std::string text = line.substr(tab + 1);
        if (count == 0 || text.empty() || static_cast<int>(text.size()) > order ||
            !std::all_of(text.begin(), text.end(), printable)) {
            throw fault(number, "expected a count above 0 and 1 to " + std::to_string(order) +
                                    " printable ASCII characters");
        }
        ngrams.emplace_back(std::move(text), static_cast<uint32_t>(count));
    }
    if (in.bad()) throw std::runtime_error("Cannot read the character model " + path);
    return CharLanguageModel(order, ngrams);
}

float CharLanguageModel::log_prob(std::string_view context, char next) const {
    double p = 1.0 / kPrintable;
    if (!printable(next)) return static_cast<float>(std::log(p));
    context = context.substr(context.size() - std::min(context.size(), static_cast<size_t>(order_ - 1)));
    const auto bad = std::find_if(context.rbegin(), context.rend(), [](char c) { return !printable(c); });
    context = context.substr(static_cast<size_t>(context.rend() - bad));
    std::string gram(context);
    gram.push_back(next);
    for (size_t length = 0; length <= context.size(); ++length) {
        const std::string_view history = std::string_view(gram).substr(context.size() - length, length);
        const Context* c = find<Context>(contexts_, key_of(history), [](const Context& e) { return e.key; });
        if (!c) break;  // no longer history was seen either
        const auto* seen = find<std::pair<uint64_t, uint64_t>>(
            ngrams_, key_of(std::string_view(gram).substr(context.size() - length, length + 1)),
            [](const std::pair<uint64_t, uint64_t>& e) { return e.first; });
        const double count = seen ? static_cast<double>(seen->second) : 0.0;
        const double types = static_cast<double>(c->types);
        p = (count + types * p) / (static_cast<double>(c->total) + types);
    }
    return static_cast<float>(std::log(p));
}

}  // namespace tarq
