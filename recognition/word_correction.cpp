/*
 * Rescores doubtful words of a greedy CTC reading and swaps in a listed word where the scores
 * allow it. correct_words walks the text word by word, normalises the rows a word spans with
 * log_softmax_rows, and weighs the reading and each candidate with ctc_log_likelihood, which sums
 * over all their paths. Only the winner goes through ctc_align, whose single best path supplies
 * the new characters' runs and probabilities. Both scorers work on the same blank-interleaved
 * states and the same skip rule, so they agree on which label sequences fit. Text, probabilities
 * and runs are edited together and stay parallel.
 */
#include "recognition/word_correction.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarq {

namespace {

// The log of probability zero. It is compared by equality, so sums must keep it exact rather than
// turn it into NaN.
constexpr double kNever = -std::numeric_limits<double>::infinity();

// Labels with a blank before, between and after them.
std::vector<int> with_blanks(const std::vector<int>& labels) {
    // Labels land on odd states and blanks (class 0) on even ones: {5, 5} becomes {0, 5, 0, 5, 0}.
    // The scorers rely on this parity.
    std::vector<int> out(labels.size() * 2 + 1, 0);
    for (size_t k = 0; k < labels.size(); ++k) out[2 * k + 1] = labels[k];
    return out;
}

// Whether state s may be entered from s - 2 (skipping the blank between).
bool may_skip(const std::vector<int>& states, size_t s) {
    // Equal neighbours must pass through the blank, since CTC merges an unbroken run of one class
    // into a single character. In {0, 5, 0, 5, 0}, state 3 cannot be entered from state 1.
    return s >= 2 && states[s] != 0 && states[s] != states[s - 2];
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_letter(c) || (c >= '0' && c <= '9'); }

enum class Case { lower, capitalised, upper, mixed };

// Two thirds capitals make a word upper: "PRlMARY" has 6 of 7 (18 >= 14), "ocR" only 1 of 3 (3 <
// 6) and is mixed. An empty string counts as lower, so letters[0] is read only when a letter
// exists.
Case case_of(const std::string& letters) {
    size_t upper = 0;
    for (char c : letters) upper += (c >= 'A' && c <= 'Z');
    if (upper == 0) return Case::lower;
    // Mostly capitals: an upper-case word with a letter misread in lower
    // case ("PRlMARY").
    if (letters.size() > 1 && upper * 3 >= letters.size() * 2) return Case::upper;
    if (upper == 1 && letters[0] >= 'A' && letters[0] <= 'Z') return Case::capitalised;
    return Case::mixed;
}

// Clearing bit 0x20 turns 'a' (0x61) into 'A' (0x41); this holds for ASCII letters only. Lower and
// mixed return the word unchanged.
std::string in_case(std::string_view lower, Case style) {
    std::string out(lower);
    if (style == Case::upper) {
        for (char& c : out) c = static_cast<char>(c & ~0x20);
    } else if (style == Case::capitalised && !out.empty()) {
        out[0] = static_cast<char>(out[0] & ~0x20);
    }
    return out;
}

// Letters whose capital is the small letter drawn larger: in blurred print
// only their size tells their case.
bool same_shape_in_both_cases(char c) {
    switch (c | 0x20) {
        case 'c': case 'o': case 's': case 'u': case 'v': case 'w': case 'x': case 'z': return true;
        default: return false;
    }
}

}  // namespace

// The search starts at 1 because class 0 is the blank, which leaves 0 free to mean "none". Entries
// longer than one byte never match.
int ctc_class_of(char c, const std::vector<std::string>& charset, int classes) {
    const int known = std::min(classes, static_cast<int>(charset.size()));
    for (int k = 1; k < known; ++k) {
        const std::string& name = charset[static_cast<size_t>(k)];
        if (name.size() == 1 && name[0] == c) return k;
    }
    return 0;
}

// Factoring out the larger term keeps the exponent at or below zero, so exp cannot overflow. The
// early returns matter when both are -infinity, as their difference would be NaN.
double log_add(double a, double b) {
    if (a == kNever) return b;
    if (b == kNever) return a;
    const double high = std::max(a, b);
    return high + std::log1p(std::exp(std::min(a, b) - high));
}

void log_softmax_rows(const float* scores, int rows, int classes, float* out) {
    for (int t = 0; t < rows; ++t) {
        const float* row = scores + static_cast<size_t>(t) * static_cast<size_t>(classes);
        float* to = out + static_cast<size_t>(t) * static_cast<size_t>(classes);
        // Subtracting the row's maximum bounds each exponential by 1 and makes the sum at least 1.
        // Two scores of 1000 give exp(0) + exp(0) = 2, so each becomes about -0.693.
        const float high = *std::max_element(row, row + classes);
        double sum = 0.0;
        for (int k = 0; k < classes; ++k) sum += std::exp(static_cast<double>(row[k] - high));
        const float log_sum = static_cast<float>(std::log(sum));
        for (int k = 0; k < classes; ++k) to[k] = row[k] - high - log_sum;
    }
}

// The forward algorithm: alpha[s] is the log-probability of all paths that end in state s at the
// current step. Labels {5, 5} over two steps give -infinity, because the blank between them needs
// a third.
double ctc_log_likelihood(const float* log_probs, int steps, int classes, const std::vector<int>& labels) {
    const std::vector<int> states = with_blanks(labels);
    const size_t S = states.size();
    if (steps <= 0) return labels.empty() ? 0.0 : kNever;
    std::vector<double> alpha(S, kNever), next(S);
    // A path may begin only in the leading blank or on the first label; the other states stay
    // impossible until reached.
    alpha[0] = log_probs[0];
    if (S > 1) alpha[1] = log_probs[states[1]];
    for (int t = 1; t < steps; ++t) {
        const float* row = log_probs + static_cast<size_t>(t) * static_cast<size_t>(classes);
        for (size_t s = 0; s < S; ++s) {
            double from = alpha[s];
            if (s >= 1) from = log_add(from, alpha[s - 1]);
            if (may_skip(states, s)) from = log_add(from, alpha[s - 2]);
            next[s] = from == kNever ? kNever : from + row[states[s]];
        }
        alpha.swap(next);
    }
    // A path may end on the last label or in the blank after it, so both are summed. Without
    // labels only the all-blank path exists.
    return S > 1 ? log_add(alpha[S - 1], alpha[S - 2]) : alpha[0];
}

// The same recursion as ctc_log_likelihood with the maximum in place of the sum, plus back
// pointers to recover the path. On a tie the path stays in its state.
bool ctc_align(const float* log_probs, int steps, int classes, const std::vector<int>& labels,
               std::vector<CtcRun>& runs, std::vector<float>& probs) {
    const std::vector<int> states = with_blanks(labels);
    const size_t S = states.size();
    if (labels.empty() || steps <= 0) return false;
    const size_t T = static_cast<size_t>(steps);
    std::vector<double> score(S, kNever), next(S);
    std::vector<unsigned char> back(T * S, 0);  // states moved forward into (s, t): 0, 1 or 2
    score[0] = log_probs[0];
    score[1] = log_probs[states[1]];
    for (size_t t = 1; t < T; ++t) {
        const float* row = log_probs + t * static_cast<size_t>(classes);
        for (size_t s = 0; s < S; ++s) {
            double best = score[s];
            unsigned char moved = 0;
            if (s >= 1 && score[s - 1] > best) best = score[s - 1], moved = 1;
            if (may_skip(states, s) && score[s - 2] > best) best = score[s - 2], moved = 2;
            next[s] = best == kNever ? kNever : best + row[states[s]];
            back[t * S + s] = moved;
        }
        score.swap(next);
    }
    size_t s = S - 1;
    if (score[S - 2] > score[S - 1]) s = S - 2;
    // Returning here, before runs and probs are assigned, is what leaves the caller's vectors
    // untouched on failure.
    if (score[s] == kNever) return false;
    std::vector<size_t> path(T);
    for (size_t t = T; t-- > 0;) {
        path[t] = s;
        // back holds the move that led into the state at step t, so subtracting it gives the state
        // at t - 1.
        if (t > 0) s -= back[t * S + s];
    }
    runs.assign(labels.size(), CtcRun{-1, -1});
    probs.assign(labels.size(), 0.0f);
    for (size_t t = 0; t < T; ++t) {
        // Even states are blanks. Only blanks can be skipped, so each label gets at least one step
        // and no run keeps its -1.
        if (path[t] % 2 == 0) continue;
        const size_t k = path[t] / 2;
        if (runs[k].first_step < 0) runs[k].first_step = static_cast<int>(t);
        runs[k].last_step = static_cast<int>(t);
        const float p = std::exp(log_probs[t * static_cast<size_t>(classes) + static_cast<size_t>(labels[k])]);
        probs[k] = std::max(probs[k], p);
    }
    return true;
}

void correct_words(const float* scores, int steps, int classes, const std::vector<std::string>& charset,
                   const WordList& words, const WordCorrection& settings, std::string& text,
                   std::vector<float>& probs, std::vector<CtcRun>& runs) {
    // One character without a class makes the whole token impossible to score. The vector is
    // refilled on each call, so the reading must be scored before candidates overwrite it.
    auto labels_of = [&](const std::string& token, std::vector<int>& labels) {
        labels.clear();
        for (char c : token) {
            const int k = ctc_class_of(c, charset, classes);
            if (k == 0) return false;
            labels.push_back(k);
        }
        return true;
    };

    std::vector<float> log_probs;
    std::vector<int> labels;
    size_t i = 0;
    const auto ends_word = [](char c) { return c == ' ' || c == '-'; };
    while (i < text.size()) {
        if (ends_word(text[i])) { ++i; continue; }
        size_t j = i;
        while (j < text.size() && !ends_word(text[j])) ++j;
        const std::string token = text.substr(i, j - i);
        const size_t first = token.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
        // "(flloing," gives first = 1 and end = 8, keeping "(" and "," as marks. With no letter,
        // first is npos, the loop does not run and plain is false; "don't" is not plain either,
        // because a letter follows the apostrophe.
        size_t end = first;
        while (end < token.size() && is_letter(token[end])) ++end;
        const bool plain = first != std::string::npos &&
                           std::none_of(token.begin(), token.begin() + static_cast<std::ptrdiff_t>(first), is_alnum) &&
                           std::none_of(token.begin() + static_cast<std::ptrdiff_t>(end), token.end(), is_alnum);
        const std::string letters = plain ? token.substr(first, end - first) : std::string();
        std::string lower = letters;
        for (char& c : lower) c = static_cast<char>(c | 0x20);
        Case style = case_of(letters);
        // Capitals among small letters that could all be capitals read small
        // ("ocR"): an upper-case word, which is a candidate itself, listed or
        // not.
        const bool recased = style == Case::mixed && std::all_of(letters.begin(), letters.end(), [](char c) {
                                 return (c >= 'A' && c <= 'Z') || same_shape_in_both_cases(c);
                             });
        if (recased) style = Case::upper;
        // labels_of comes last, so a token that passes leaves its own labels in place for the
        // scoring below.
        if (!plain || static_cast<int>(letters.size()) < settings.min_letters || style == Case::mixed ||
            (words.contains(lower) && !recased) || !labels_of(token, labels)) {
            i = j;
            continue;
        }
        // The word's steps run from after the character before it to the
        // character after it, the blanks around it included: a letter lost
        // in blurred print is a blank step read unsurely.
        const int t0 = i > 0 ? runs[i - 1].last_step + 1 : 0;
        // The end is exclusive: a space before the word ending at step 9 and one after it starting
        // at 20 give steps 10 to 19, a span of 10.
        const int t1 = j < text.size() ? runs[j].first_step : steps;
        const int span = t1 - t0;
        log_probs.resize(static_cast<size_t>(std::max(span, 0)) * static_cast<size_t>(classes));
        if (span > 0) log_softmax_rows(scores + static_cast<size_t>(t0) * static_cast<size_t>(classes), span, classes,
                                       log_probs.data());
        float least_sure = 0.0f;  // the log-probability of the least sure step's winner
        for (int t = 0; t < span; ++t) {
            const float* row = log_probs.data() + static_cast<size_t>(t) * static_cast<size_t>(classes);
            least_sure = std::min(least_sure, *std::max_element(row, row + classes));
        }
        // The default 0.95 is about -0.051 as a log: a winner at 0.9 (-0.105) opens the word,
        // while one whose steps are all at 0.97 (-0.030) or above is left alone.
        if (!(least_sure < std::log(settings.unsure_below))) {
            i = j;
            continue;
        }
        const double read = ctc_log_likelihood(log_probs.data(), span, classes, labels);
        // The reading starts handicapped by the margin. With the defaults, a candidate one edit
        // away wins if its log-likelihood is above the reading's less 5; after that each must
        // strictly beat the best so far, so ties keep the earlier one.
        double best = read - settings.margin;
        std::string chosen;
        std::vector<int> chosen_labels;
        const int max_edits = letters.size() < 5 ? std::min(1, settings.max_edits) : settings.max_edits;
        std::vector<std::pair<std::string_view, int>> near = words.near(lower, max_edits);
        // This view points into lower, which must stay unchanged until the loop ends.
        if (recased) near.emplace_back(lower, 0);
        for (const auto& [word, edits] : near) {
            if (static_cast<int>(letters.size()) < settings.any_length_from && word.size() != letters.size()) continue;
            const std::string candidate = token.substr(0, first) + in_case(word, style) + token.substr(end);
            if (!labels_of(candidate, labels)) continue;
            const double score = ctc_log_likelihood(log_probs.data(), span, classes, labels) -
                                 settings.edit_cost * edits;
            if (score > best) best = score, chosen = candidate, chosen_labels = labels;
        }
        std::vector<CtcRun> new_runs;
        std::vector<float> new_probs;
        if (chosen.empty() || !ctc_align(log_probs.data(), span, classes, chosen_labels, new_runs, new_probs)) {
            i = j;
            continue;
        }
        // ctc_align counts steps from the start of the span; neighbouring runs count from the
        // start of the line's scores.
        for (CtcRun& run : new_runs) run.first_step += t0, run.last_step += t0;
        const auto at = [](size_t k) { return static_cast<std::ptrdiff_t>(k); };
        text.replace(i, j - i, chosen);
        probs.erase(probs.begin() + at(i), probs.begin() + at(j));
        probs.insert(probs.begin() + at(i), new_probs.begin(), new_probs.end());
        runs.erase(runs.begin() + at(i), runs.begin() + at(j));
        runs.insert(runs.begin() + at(i), new_runs.begin(), new_runs.end());
        // The replacement may differ in length, as "flloing" (7) to "following" (9), so j no
        // longer marks the word's end.
        i += chosen.size();
    }
}

}  // namespace tarq
