/*
 * Picks the accents and tone marks of a recognised line by weighing the recogniser's own
 * probabilities against how common the resulting words are. A static table maps each Vietnamese
 * letter to its lower case, its bare letter and its case, and decides both where words begin and
 * end and which letters may replace one another. The word counts are checked and summed once, on
 * construction; scoring afterwards only reads them. The correction walks the tokens from left to
 * right, scores the combinations of unsure letters in each word and writes the best one back into
 * the caller's tokens and probabilities. Each settled word then becomes the context for the next.
 */
#include "recognition/syllable_correction.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace tarq {

namespace {

// The whole first line has to equal this, not merely begin with it.
constexpr const char* kHeader = "tarq-syllables 1";

// Each row: a letter without a tone mark, then with the grave, hook, tilde,
// acute and dot below; the bare letter it is written on first in its group.
struct LetterRow {
    char bare;
    // Both strings list the same letters in the same order, because letters() pairs them by
    // position; a letter missing from one would shift every pair after it.
    const char* lower;
    const char* upper;
};
constexpr LetterRow kRows[] = {
    {'a', "aàảãáạ", "AÀẢÃÁẠ"}, {'a', "ăằẳẵắặ", "ĂẰẲẴẮẶ"}, {'a', "âầẩẫấậ", "ÂẦẨẪẤẬ"},
    {'e', "eèẻẽéẹ", "EÈẺẼÉẸ"}, {'e', "êềểễếệ", "ÊỀỂỄẾỆ"}, {'i', "iìỉĩíị", "IÌỈĨÍỊ"},
    {'o', "oòỏõóọ", "OÒỎÕÓỌ"}, {'o', "ôồổỗốộ", "ÔỒỔỖỐỘ"}, {'o', "ơờởỡớợ", "ƠỜỞỠỚỢ"},
    {'u', "uùủũúụ", "UÙỦŨÚỤ"}, {'u', "ưừửữứự", "ƯỪỬỮỨỰ"}, {'y', "yỳỷỹýỵ", "YỲỶỸÝỴ"},
    {'d', "dđ", "DĐ"},
};

// What the table knows of one character: "Ấ" has lower "ấ", bare 'a' and upper true. The bare
// letter is lower case for capitals too.
struct Letter {
    std::string lower;
    char bare;
    bool upper;
};

// The UTF-8 characters of `text`, split at lead bytes.
std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> out;
    for (char c : text) {
        // The empty check gives a stray continuation byte at the start a character of its own, so
        // that back() always has an element.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 || out.empty()) out.emplace_back();
        out.back() += c;
    }
    return out;
}

const std::unordered_map<std::string, Letter>& letters() {
    static const std::unordered_map<std::string, Letter> table = [] {
        std::unordered_map<std::string, Letter> t;
        for (const LetterRow& row : kRows) {
            const std::vector<std::string> lower = characters(row.lower);
            const std::vector<std::string> upper = characters(row.upper);
            for (size_t i = 0; i < lower.size(); ++i) {
                t[lower[i]] = {lower[i], row.bare, false};
                t[upper[i]] = {lower[i], row.bare, true};
            }
        }
        for (char c = 'a'; c <= 'z'; ++c) {
            // emplace leaves the entries already made from kRows alone, so this adds only the
            // letters without a row, such as b or f.
            t.emplace(std::string(1, c), Letter{std::string(1, c), c, false});
            t.emplace(std::string(1, static_cast<char>(c - 'a' + 'A')), Letter{std::string(1, c), c, true});
        }
        return t;
    }();
    return table;
}

const Letter* letter_of(std::string_view text) {
    const auto& table = letters();
    const auto found = table.find(std::string(text));
    return found == table.end() ? nullptr : &found->second;
}

bool one_word(std::string_view text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    });
}

}  // namespace

// The outputs are written only when the text is exactly one known letter; otherwise they keep
// their old values.
bool vietnamese_letter(std::string_view text, std::string& lower, char& bare, bool& upper) {
    const Letter* letter = letter_of(text);
    if (!letter) return false;
    lower = letter->lower;
    bare = letter->bare;
    upper = letter->upper;
    return true;
}

SyllableModel::SyllableModel(const std::vector<std::pair<std::string, uint32_t>>& entries) {
    for (const auto& [text, count] : entries) {
        const size_t space = text.find(' ');
        const bool pair = space != std::string::npos;
        // The second half must itself be free of spaces, so an entry of three words is refused, as
        // is one with a leading, trailing or doubled space.
        const bool valid = count > 0 && (pair ? one_word(std::string_view(text).substr(0, space)) &&
                                                    one_word(std::string_view(text).substr(space + 1))
                                              : one_word(text));
        if (!valid) throw std::invalid_argument("Bad word count entry: \"" + text + "\" " + std::to_string(count));
        if (pair) {
            uint64_t& seen = pairs_[text];
            Follows& follows = follows_[text.substr(0, space)];
            // Must come before the count is added, since zero marks a pair not met yet. Entries "a
            // b" 3, "a b" 2 and "a c" 1 give "a" 2 types and a total of 6.
            if (seen == 0) ++follows.types;
            seen += count;
            follows.total += count;
        } else {
            words_[text] += count;
            total_ += count;
        }
    }
}

SyllableModel SyllableModel::from_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read word counts: " + path);
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line != kHeader) {
        throw std::runtime_error("Word counts " + path + " must start with \"" + kHeader + "\"");
    }
    std::vector<std::pair<std::string, uint32_t>> entries;
    for (size_t number = 2; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t tab = line.find('\t');
        const auto bad = [&] {
            return std::runtime_error("Word counts " + path + ", line " + std::to_string(number) +
                                      ": expected \"<count>\\t<word>\", found \"" + line + "\"");
        };
        // At most ten digits pass, so the sum below cannot overflow 64 bits before it is compared
        // with UINT32_MAX. An empty line has no tab and is refused as well.
        if (tab == 0 || tab == std::string::npos || tab > 10) throw bad();
        uint64_t count = 0;
        for (size_t i = 0; i < tab; ++i) {
            if (line[i] < '0' || line[i] > '9') throw bad();
            count = count * 10 + static_cast<uint64_t>(line[i] - '0');
        }
        if (count == 0 || count > UINT32_MAX) throw bad();
        entries.emplace_back(line.substr(tab + 1), static_cast<uint32_t>(count));
    }
    // getline ends the loop both at the end of the file and on a read error; only the latter sets
    // bad(), and a partly read list must not pass for a whole one.
    if (in.bad()) throw std::runtime_error("Cannot read word counts: " + path);
    try {
        return SyllableModel(entries);
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error("Word counts " + path + ": " + e.what());
    }
}

// Words are looked up exactly as given, without folding case; correct_syllables passes lower case,
// so counts stored with capitals are not found by it.
double SyllableModel::log_prob(std::string_view previous, std::string_view word) const {
    const auto seen = words_.find(std::string(word));
    const double count = seen == words_.end() ? 0.0 : static_cast<double>(seen->second);
    // Half a count is added to every word, plus one slot for unseen words, so the logarithm stays
    // finite. With 9 words totalling 100, a word seen 10 times gets 10.5 / 105 = 0.1 and an unseen
    // one 0.5 / 105.
    const double alone = (count + 0.5) / (static_cast<double>(total_) + 0.5 * static_cast<double>(words_.size() + 1));
    if (previous.empty()) return std::log(alone);
    const auto follows = follows_.find(std::string(previous));
    if (follows == follows_.end()) return std::log(alone);
    std::string key(previous);
    key += ' ';
    key += word;
    const auto pair = pairs_.find(key);
    const double together = pair == pairs_.end() ? 0.0 : static_cast<double>(pair->second);
    const double total = static_cast<double>(follows->second.total);
    const double types = static_cast<double>(follows->second.types);
    // The more different words follow the previous one, the more weight the word's own frequency
    // gets. With total 6, types 2 and alone 0.1, a pair seen 3 times gives (3 + 0.2) / 8 = 0.4, an
    // unseen one 0.2 / 8 = 0.025.
    return std::log((together + types * alone) / (total + types));
}

void correct_syllables(const std::vector<std::string>& texts, const SyllableModel& model,
                       const SyllableCorrection& settings, const std::vector<std::vector<TokenChoice>>& choices,
                       std::vector<int64_t>& tokens, std::vector<float>& probs) {
    const auto text_of = [&](int64_t token) -> std::string_view {
        return token >= 0 && static_cast<size_t>(token) < texts.size() ? std::string_view(texts[static_cast<size_t>(token)])
                                                                       : std::string_view();
    };
    // Every token in the range must be a letter, as the lookup is dereferenced unchecked.
    // Replacements keep this true, since only letters become options.
    const auto lower_word = [&](size_t from, size_t to) {
        std::string word;
        for (size_t k = from; k < to; ++k) word += letter_of(text_of(tokens[k]))->lower;
        return word;
    };
    std::string previous;  // the last word, lower case, when one space follows it
    size_t k = 0;
    while (k < tokens.size()) {
        if (!letter_of(text_of(tokens[k]))) {
            // A single space keeps the previous word as context; a second space or any other text,
            // such as a comma, drops it.
            if (text_of(tokens[k]) != " " || (k > 0 && text_of(tokens[k - 1]) == " ")) previous.clear();
            ++k;
            continue;
        }
        size_t end = k;
        while (end < tokens.size() && letter_of(text_of(tokens[end]))) ++end;

        // Per letter of the word, the other letters its step might have been.
        struct Unsure {
            size_t at;
            std::vector<TokenChoice> options;  // the reading's first
        };
        std::vector<Unsure> unsure;
        for (size_t j = k; j < end && j < choices.size(); ++j) {
            const Letter* read = letter_of(text_of(tokens[j]));
            Unsure u{j, {{tokens[j], probs[j]}}};
            for (const TokenChoice& c : choices[j]) {
                const Letter* other = letter_of(text_of(c.token));
                // Only marks may change, never the bare letter or its case: "a" may become "ấ" and
                // "d" may become "đ", but "a" cannot become "o" or "Á".
                if (c.probability >= settings.choice_from && other && other->bare == read->bare &&
                    other->upper == read->upper && c.token != tokens[j]) {
                    u.options.push_back(c);
                }
            }
            if (u.options.size() > 1) unsure.push_back(std::move(u));
        }
        if (unsure.size() > static_cast<size_t>(std::max(settings.max_letters, 0))) {
            // The least certain readings are kept, which bounds the combinations: three letters of
            // five options each already make 125. The order is then no longer that of the text, so
            // positions come from `at`.
            std::stable_sort(unsure.begin(), unsure.end(), [](const Unsure& a, const Unsure& b) {
                return a.options[0].probability < b.options[0].probability;
            });
            unsure.resize(static_cast<size_t>(std::max(settings.max_letters, 0)));
        }

        if (!unsure.empty()) {
            // Every combination of the options, the reading itself first.
            std::vector<size_t> pick(unsure.size(), 0), best = pick;
            double best_score = -INFINITY;
            while (true) {
                double score = 0.0;
                for (size_t u = 0; u < unsure.size(); ++u) {
                    const TokenChoice& c = unsure[u].options[pick[u]];
                    // Each trial is written into the caller's tokens so that lower_word can spell
                    // it; the winner is put back after the loop.
                    tokens[unsure[u].at] = c.token;
                    score += std::log(std::max(c.probability, 1e-30f));
                }
                // At weight 1, replacing a reading of 0.6 by a choice of 0.3 needs a word more
                // than twice as probable.
                score += settings.weight * model.log_prob(previous, lower_word(k, end));
                // Strictly greater, so on a tie the reading, tried first, stands.
                if (score > best_score) {
                    best_score = score;
                    best = pick;
                }
                // Counts like an odometer with the first letter fastest: sizes 2 and 3 go (0,0),
                // (1,0), (0,1), (1,1), (0,2), (1,2). When every position has wrapped to 0, u
                // reaches the end and the search is over.
                size_t u = 0;
                while (u < unsure.size() && ++pick[u] == unsure[u].options.size()) pick[u++] = 0;
                if (u == unsure.size()) break;
            }
            for (size_t u = 0; u < unsure.size(); ++u) {
                tokens[unsure[u].at] = unsure[u].options[best[u]].token;
                probs[unsure[u].at] = unsure[u].options[best[u]].probability;
            }
        }
        // Taken after the correction, so the next word is judged against the corrected spelling;
        // earlier words are not revisited.
        previous = lower_word(k, end);
        k = end;
    }
}

}  // namespace tarq
