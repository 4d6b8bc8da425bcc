#include "recognition/word_list.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace tarq {

namespace {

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
    for (auto& group : by_length_) std::sort(group.begin(), group.end());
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
    for (int length = std::max(1, n - max_edits); length <= n + max_edits; ++length) {
        if (static_cast<size_t>(length) >= by_length_.size()) break;
        for (const std::string& word : by_length_[static_cast<size_t>(length)]) {
            const int edits = edit_distance_within(lower, word, max_edits);
            if (edits > 0 && edits <= max_edits) found.emplace_back(word, edits);
        }
    }
    return found;
}

}  // namespace tarq
