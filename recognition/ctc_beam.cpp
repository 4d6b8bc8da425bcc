#include "recognition/ctc_beam.h"

#include "recognition/word_correction.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

namespace tarq {

namespace {

constexpr double kNever = -std::numeric_limits<double>::infinity();

// The readings a search has met, as a tree: each node a reading, made of its
// parent's and one label. Readings are compared and merged by node, not by
// text, so that a step costs the same however long the line.
class PrefixTree {
public:
    PrefixTree() : nodes_(1) {}  // node 0: no labels

    // The node of `parent`'s reading followed by `label` (not the blank).
    int child(int parent, int label) {
        const uint64_t key = (static_cast<uint64_t>(parent) << 32) | static_cast<uint32_t>(label);
        const auto [it, added] = children_.emplace(key, static_cast<int>(nodes_.size()));
        if (added) nodes_.push_back({parent, label});
        return it->second;
    }

    int label(int node) const { return nodes_[static_cast<size_t>(node)].label; }

    // The node's labels, first to last.
    std::vector<int> labels(int node) const {
        std::vector<int> out;
        for (; node != 0; node = nodes_[static_cast<size_t>(node)].parent) {
            out.push_back(nodes_[static_cast<size_t>(node)].label);
        }
        std::reverse(out.begin(), out.end());
        return out;
    }

    // The node's last `count` characters at most, under `charset`.
    std::string tail(int node, size_t count, const std::vector<std::string>& charset) const {
        std::string out;
        for (; node != 0 && out.size() < count; node = nodes_[static_cast<size_t>(node)].parent) {
            out.push_back(charset[static_cast<size_t>(nodes_[static_cast<size_t>(node)].label)][0]);
        }
        std::reverse(out.begin(), out.end());
        return out;
    }

private:
    struct Node {
        int parent;
        int label;
    };
    std::vector<Node> nodes_;
    std::unordered_map<uint64_t, int> children_;
};

// A reading so far: its node, the log-probabilities of its paths ending in a
// blank and in its last character, and its language-model score (weighted,
// with the character bonus).
struct Prefix {
    int node = 0;
    double blank = kNever;
    double last = kNever;
    double lm = 0.0;

    double ctc() const { return log_add(blank, last); }
    double score() const { return ctc() + lm; }
};

// The class each class is followed as: the first class of its character, or
// -1 for none; the blank as itself.
std::vector<int> followed_as(int classes, const std::vector<std::string>& charset) {
    std::vector<int> as(static_cast<size_t>(classes), -1);
    if (classes > 0) as[0] = 0;
    for (int k = 1; k < classes && k < static_cast<int>(charset.size()); ++k) {
        if (charset[static_cast<size_t>(k)].size() != 1) continue;
        as[static_cast<size_t>(k)] = k;
        for (int j = 1; j < k; ++j) {
            if (charset[static_cast<size_t>(j)] == charset[static_cast<size_t>(k)]) {
                as[static_cast<size_t>(k)] = j;
                break;
            }
        }
    }
    return as;
}

// One row of raw scores as log-probabilities, each class's summed into the
// class it is followed as (see followed_as); the others -infinity.
void merged_log_probs(const float* row, int classes, const std::vector<int>& as, double* out) {
    const double high = *std::max_element(row, row + classes);
    double sum = 0.0;
    for (int k = 0; k < classes; ++k) sum += std::exp(static_cast<double>(row[k]) - high);
    const double log_sum = high + std::log(sum);
    std::fill(out, out + classes, kNever);
    for (int k = 0; k < classes; ++k) {
        const int into = as[static_cast<size_t>(k)];
        if (into < 0) continue;
        out[into] = log_add(out[into], row[k] - log_sum);
    }
}

}  // namespace

std::vector<int> ctc_beam_search(const float* scores, int steps, int classes, const std::vector<std::string>& charset,
                                 const CharLanguageModel& lm, const CtcBeamSettings& settings) {
    return ctc_beam_readings(scores, steps, classes, charset, lm, settings, 1).front();
}

std::vector<std::vector<int>> ctc_beam_readings(const float* scores, int steps, int classes,
                                                const std::vector<std::string>& charset, const CharLanguageModel& lm,
                                                const CtcBeamSettings& settings, size_t count) {
    const std::vector<int> as = followed_as(classes, charset);
    // The model sees no further back than this.
    const size_t context = static_cast<size_t>(std::max(lm.order() - 1, 0));
    PrefixTree tree;
    std::vector<Prefix> beams(1);
    beams[0].blank = 0.0;
    std::vector<double> log_probs(static_cast<size_t>(classes));
    std::vector<int> followed;
    std::unordered_map<int, size_t> index;  // node -> its entry in `next`
    std::vector<Prefix> next;
    for (int t = 0; t < steps; ++t) {
        merged_log_probs(scores + static_cast<size_t>(t) * static_cast<size_t>(classes), classes, as,
                         log_probs.data());
        followed.clear();
        for (int k = 1; k < classes; ++k) {
            if (log_probs[static_cast<size_t>(k)] > settings.least_log) followed.push_back(k);
        }

        next.clear();
        index.clear();
        const auto entry = [&](const Prefix& from, int label) -> Prefix& {
            const int node = label > 0 ? tree.child(from.node, label) : from.node;
            const auto [it, added] = index.emplace(node, next.size());
            if (added) {
                Prefix p;
                p.node = node;
                p.lm = from.lm;
                if (label > 0) {
                    p.lm += settings.lm_weight * lm.log_prob(tree.tail(from.node, context, charset),
                                                             charset[static_cast<size_t>(label)][0]) +
                            settings.char_bonus;
                }
                next.push_back(p);
            }
            return next[it->second];
        };
        for (const Prefix& p : beams) {
            const double total = p.ctc();
            Prefix& same = entry(p, 0);
            same.blank = log_add(same.blank, total + log_probs[0]);
            const int last = p.node == 0 ? -1 : tree.label(p.node);
            for (int k : followed) {
                const double lp = log_probs[static_cast<size_t>(k)];
                if (k == last) {
                    // The same character again is one character unless a blank
                    // came between.
                    Prefix& stay = entry(p, 0);
                    stay.last = log_add(stay.last, p.last + lp);
                    Prefix& more = entry(p, k);
                    more.last = log_add(more.last, p.blank + lp);
                } else {
                    Prefix& more = entry(p, k);
                    more.last = log_add(more.last, total + lp);
                }
            }
        }
        const size_t keep = std::min(next.size(), static_cast<size_t>(std::max(settings.beam, 1)));
        std::partial_sort(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(keep), next.end(),
                          [](const Prefix& a, const Prefix& b) { return a.score() > b.score(); });
        next.resize(keep);
        beams.swap(next);
    }
    std::stable_sort(beams.begin(), beams.end(), [](const Prefix& a, const Prefix& b) { return a.score() > b.score(); });
    std::vector<std::vector<int>> readings;
    for (size_t i = 0; i < beams.size() && i < std::max<size_t>(count, 1); ++i) readings.push_back(tree.labels(beams[i].node));
    return readings;
}

std::vector<float> ctc_view_log_probs(const float* scores, int steps, int classes,
                                      const std::vector<std::string>& charset) {
    const std::vector<int> as = followed_as(classes, charset);
    std::vector<double> row(static_cast<size_t>(classes));
    std::vector<float> out(static_cast<size_t>(std::max(steps, 0)) * static_cast<size_t>(classes));
    for (int t = 0; t < steps; ++t) {
        const size_t at = static_cast<size_t>(t) * static_cast<size_t>(classes);
        merged_log_probs(scores + at, classes, as, row.data());
        std::copy(row.begin(), row.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return out;
}

size_t ctc_best_supported(const std::vector<CtcView>& views, int classes, const std::vector<std::string>& charset,
                          const std::vector<std::vector<int>>& readings, const CharLanguageModel& lm,
                          const CtcBeamSettings& settings) {
    size_t best = 0;
    double best_score = kNever;
    for (size_t r = 0; r < readings.size(); ++r) {
        double ctc = 0.0;
        for (const CtcView& view : views) ctc += ctc_log_likelihood(view.log_probs, view.steps, classes, readings[r]);
        std::string text;
        double model = 0.0;
        for (int k : readings[r]) {
            const char c = charset[static_cast<size_t>(k)][0];
            model += settings.lm_weight * lm.log_prob(text, c) + settings.char_bonus;
            text += c;
        }
        const double score = ctc / static_cast<double>(std::max<size_t>(views.size(), 1)) + model;
        if (score > best_score) best = r, best_score = score;
    }
    return best;
}

char ctc_closing_mark(const CtcView& end, int classes, const std::vector<std::string>& charset,
                      const std::vector<int>& last, std::string_view text, std::string_view marks,
                      const CharLanguageModel& lm, const CtcBeamSettings& settings) {
    if (last.empty()) return '\0';
    const double without = ctc_log_likelihood(end.log_probs, end.steps, classes, last);
    if (without == kNever) return '\0';
    std::vector<int> labels = last;
    labels.push_back(0);
    char best = '\0';
    double best_score = 0.0;
    for (char mark : marks) {
        const int k = ctc_class_of(mark, charset, classes);
        if (k == 0) continue;
        labels.back() = k;
        const double score = ctc_log_likelihood(end.log_probs, end.steps, classes, labels) - without +
                             settings.lm_weight * lm.log_prob(text, mark) + settings.char_bonus;
        if (score > best_score) best = mark, best_score = score;
    }
    return best;
}

}  // namespace tarq
