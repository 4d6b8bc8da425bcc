// The word list and the correction of unsure English words: edit distances,
// CTC likelihoods and paths against brute force over every path, and
// corrections of greedy readings made from hand-built scores.
#include "recognition/ctc_recognizer.h"
#include "recognition/word_correction.h"
#include "recognition/word_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tarq::CtcRun;
using tarq::WordCorrection;
using tarq::WordList;

TEST(WordList, EditDistanceWithinALimit) {
    struct Case { const char* a; const char* b; int limit; int want; };
    const Case cases[] = {
        {"abc", "abc", 2, 0},      {"", "ab", 2, 2},          {"ab", "", 1, 2},
        {"flaw", "lawn", 2, 2},    {"kitten", "sitting", 3, 3}, {"kitten", "sitting", 2, 3},
        {"commaud", "command", 2, 1}, {"flloing", "following", 2, 2}, {"a", "abcd", 2, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tarq::edit_distance_within(c.a, c.b, c.limit), c.want) << c.a << " / " << c.b;
    }
}

TEST(WordList, KeepsLowerCaseLetterWordsOnceAndFindsNearOnes) {
    const WordList list({"Command", "command", "comma", "commend", "can't", "café", "", "x1", "commands", "dog"});
    EXPECT_EQ(list.size(), 5u);
    EXPECT_TRUE(list.contains("command"));
    EXPECT_FALSE(list.contains("Command"));
    EXPECT_FALSE(list.contains("can't"));

    using Near = std::vector<std::pair<std::string, int>>;
    auto near = [&](const char* word, int edits) {
        Near out;
        for (const auto& [w, e] : list.near(word, edits)) out.emplace_back(std::string(w), e);
        return out;
    };
    EXPECT_EQ(near("commaud", 1), (Near{{"command", 1}}));
    EXPECT_EQ(near("commaud", 2), (Near{{"comma", 2}, {"command", 1}, {"commend", 2}, {"commands", 2}}));
    EXPECT_EQ(near("command", 1), (Near{{"commend", 1}, {"commands", 1}}));  // itself excluded
    EXPECT_TRUE(near("zzzzzzzzzzzzzzzzzzzzzz", 2).empty());                  // longer than any word
}

TEST(WordList, FromFileRefusesAMissingOrWordlessFile) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tarq_words_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto write = [&](const char* name, const char* text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    };
    EXPECT_EQ(WordList::from_file(write("crlf.txt", "alpha\r\nBeta\r\n\r\ngamma's\n")).size(), 2u);
    EXPECT_THROW(WordList::from_file(write("none.txt", "1234\n'\n")), std::runtime_error);
    EXPECT_THROW(WordList::from_file((dir / "missing.txt").string()), std::runtime_error);
    std::filesystem::remove_all(dir);
}

TEST(CtcClassOf, FindsTheFirstClassThatReadsAsTheCharacter) {
    const std::vector<std::string> charset = tarq::ctc_charset();
    const int classes = static_cast<int>(charset.size());
    struct Case {
        char c;
        int classes;
        int want;
    };
    const Case cases[] = {
        {'0', classes, 1}, {'~', classes, 79}, {'!', classes, 80},
        {' ', classes, 95},   // the space has two classes: the first
        {'\t', classes, 0},   // none reads as it
        {'!', 80, 0},         // past the classes the model gives
        {'0', 200, 1},        // more classes than the charset names
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tarq::ctc_class_of(c.c, charset, c.classes), c.want) << int(c.c) << " of " << c.classes;
    }
}

// Log-probabilities of `steps` rows over `classes`, random with a fixed seed.
std::vector<float> random_log_probs(int steps, int classes, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> score(-3.0f, 3.0f);
    std::vector<float> out(static_cast<size_t>(steps * classes));
    for (int t = 0; t < steps; ++t) {
        float* row = out.data() + t * classes;
        double sum = 0.0;
        for (int k = 0; k < classes; ++k) sum += std::exp(row[k] = score(rng));
        for (int k = 0; k < classes; ++k) row[k] -= static_cast<float>(std::log(sum));
    }
    return out;
}

// Every path of `steps` classes, with its collapsed labels and log-probability.
void each_path(const std::vector<float>& lp, int steps, int classes,
               const std::function<void(const std::vector<int>&, const std::vector<int>&, double)>& visit) {
    std::vector<int> path(static_cast<size_t>(steps), 0);
    while (true) {
        std::vector<int> labels;
        double log_p = 0.0;
        for (int t = 0; t < steps; ++t) {
            const int k = path[static_cast<size_t>(t)];
            log_p += lp[static_cast<size_t>(t * classes + k)];
            if (k != 0 && (t == 0 || path[static_cast<size_t>(t - 1)] != k)) labels.push_back(k);
        }
        visit(path, labels, log_p);
        int t = 0;
        while (t < steps && ++path[static_cast<size_t>(t)] == classes) path[static_cast<size_t>(t++)] = 0;
        if (t == steps) return;
    }
}

TEST(CtcScoring, LikelihoodAndBestPathMatchBruteForce) {
    constexpr int kSteps = 5, kClasses = 3;
    const std::vector<float> lp = random_log_probs(kSteps, kClasses, 7);
    const std::vector<std::vector<int>> label_sets = {{1}, {1, 1}, {1, 2}, {2, 1, 2}, {1, 1, 1}, {1, 2, 1, 2}};
    for (const std::vector<int>& labels : label_sets) {
        double total = 0.0, best = -1e30;
        std::vector<int> best_path;
        each_path(lp, kSteps, kClasses, [&](const std::vector<int>& path, const std::vector<int>& got, double log_p) {
            if (got != labels) return;
            total += std::exp(log_p);
            if (log_p > best) best = log_p, best_path = path;
        });
        const double got = tarq::ctc_log_likelihood(lp.data(), kSteps, kClasses, labels);
        EXPECT_NEAR(got, std::log(total), 1e-5) << "labels of size " << labels.size();

        std::vector<CtcRun> runs;
        std::vector<float> probs;
        ASSERT_TRUE(tarq::ctc_align(lp.data(), kSteps, kClasses, labels, runs, probs));
        ASSERT_EQ(runs.size(), labels.size());
        // The runs lay out the best path: each label on its steps, blanks elsewhere.
        std::vector<int> laid(kSteps, 0);
        for (size_t k = 0; k < runs.size(); ++k) {
            float top = 0.0f;
            for (int t = runs[k].first_step; t <= runs[k].last_step; ++t) {
                laid[static_cast<size_t>(t)] = labels[k];
                top = std::max(top, std::exp(lp[static_cast<size_t>(t * kClasses + labels[k])]));
            }
            EXPECT_FLOAT_EQ(probs[k], top);
        }
        EXPECT_EQ(laid, best_path);
    }
    // {1, 1, 1, 1} needs 7 steps (a blank between repeats); {} over no steps is certain.
    EXPECT_EQ(tarq::ctc_log_likelihood(lp.data(), kSteps, kClasses, {1, 1, 1, 1}), -INFINITY);
    std::vector<CtcRun> runs;
    std::vector<float> probs;
    EXPECT_FALSE(tarq::ctc_align(lp.data(), kSteps, kClasses, {1, 1, 1, 1}, runs, probs));
    EXPECT_EQ(tarq::ctc_log_likelihood(lp.data(), 0, kClasses, {}), 0.0);
}

// Raw scores whose greedy reading is `read`: character i on step 2i, a blank
// on step 2i + 1, each scoring 10 and every other class 0, except that on step
// t the class of `second[t]` scores the given value.
struct Reading {
    std::vector<float> scores;
    int steps = 0;
    std::string text;
    std::vector<float> probs;
    std::vector<CtcRun> runs;
};

Reading reading_of(const std::string& read, const std::map<size_t, std::pair<char, float>>& second) {
    const std::vector<std::string> charset = tarq::ctc_charset();
    const int classes = static_cast<int>(charset.size());
    auto class_of = [&](char c) {
        for (int k = 1; k < classes; ++k) if (charset[static_cast<size_t>(k)] == std::string(1, c)) return k;
        throw std::invalid_argument("no class for a character");
    };
    Reading r;
    r.steps = static_cast<int>(read.size()) * 2;
    r.scores.assign(static_cast<size_t>(r.steps * classes), 0.0f);
    for (size_t i = 0; i < read.size(); ++i) {
        r.scores[2 * i * static_cast<size_t>(classes) + static_cast<size_t>(class_of(read[i]))] = 10.0f;
        r.scores[(2 * i + 1) * static_cast<size_t>(classes)] = 10.0f;
    }
    for (const auto& [t, other] : second) r.scores[t * static_cast<size_t>(classes) + static_cast<size_t>(class_of(other.first))] = other.second;
    tarq::ctc_decode(r.scores.data(), r.steps, classes, charset, r.text, r.probs, &r.runs);
    return r;
}

TEST(WordCorrection, ReplacesOnlyUnsureUnlistedPlainWords) {
    const WordList list({"the", "command", "is", "run", "primary", "commands", "data", "contents", "you", "can"});
    WordCorrection settings;
    settings.margin = 4.0f;
    settings.edit_cost = 1.0f;
    settings.unsure_below = 0.95f;
    settings.min_letters = 3;
    settings.any_length_from = 4;
    struct Case {
        const char* read;
        std::map<size_t, std::pair<char, float>> second;  // at step t: another class and its score
        const char* want;
    };
    const Case cases[] = {
        // 'u' read where 'n' scores nearly as well
        {"the commaud is run", {{18, {'n', 9.5f}}}, "the command is run"},
        {"The Commaud.", {{18, {'n', 9.5f}}}, "The Command."},
        {"(commaud)", {{12, {'n', 9.5f}}}, "(command)"},
        {"PRlMARY", {{4, {'I', 9.0f}}}, "PRIMARY"},
        {"Vou can", {{0, {'Y', 9.5f}}}, "You can"},
        // capitals read small where only their size tells them
        {"ocR data", {{0, {'O', 9.0f}}, {2, {'C', 9.0f}}}, "OCR data"},
        {"non-commaud", {{18, {'n', 9.5f}}}, "non-command"},  // a compound's part
        // a letter lost between two read ones, on the blank step between them
        {"data contets.", {{19, {'n', 9.0f}}}, "data contents."},
        // the right letter far below: more than the margin
        {"the commaud is", {{8, {'k', 9.5f}}, {18, {'n', 6.0f}}}, "the commaud is"},
        // surely read, unlisted words and codes, mixed case, too short, in the list
        {"the commaud is", {}, "the commaud is"},
        {"fsck(8) commaud2", {{26, {'n', 9.5f}}}, "fsck(8) commaud2"},
        {"CommAud", {{10, {'n', 9.5f}}}, "CommAud"},
        {"ocR is", {{0, {'O', 9.0f}}}, "ocR is"},
        {"ir run", {{2, {'s', 9.5f}}}, "ir run"},
        // a three-letter word takes no letter more or less
        {"dta is", {{1, {'a', 9.0f}}}, "dta is"},
        {"commands", {{14, {'x', 9.9f}}}, "commands"},
    };
    const std::vector<std::string> charset = tarq::ctc_charset();
    for (const Case& c : cases) {
        Reading r = reading_of(c.read, c.second);
        ASSERT_EQ(r.text, c.read);
        tarq::correct_words(r.scores.data(), r.steps, static_cast<int>(charset.size()), charset, list, settings,
                            r.text, r.probs, r.runs);
        EXPECT_EQ(r.text, c.want) << c.read;
        ASSERT_EQ(r.probs.size(), r.text.size());
        ASSERT_EQ(r.runs.size(), r.text.size());
        for (size_t k = 0; k < r.runs.size(); ++k) {
            EXPECT_LE(r.runs[k].first_step, r.runs[k].last_step);
            if (k > 0) {
                EXPECT_GT(r.runs[k].first_step, r.runs[k - 1].last_step) << c.read << " at " << k;
            }
            EXPECT_GT(r.probs[k], 0.0f);
        }
    }
}

TEST(WordCorrection, AReplacedWordKeepsItsStepsAndTheRestAsRead) {
    const WordList list({"command"});
    const std::vector<std::string> charset = tarq::ctc_charset();
    Reading r = reading_of("a commaud b", {{14, {'n', 9.5f}}});
    const std::vector<CtcRun> before = r.runs;
    const std::vector<float> probs_before = r.probs;
    tarq::correct_words(r.scores.data(), r.steps, static_cast<int>(charset.size()), charset, list, WordCorrection(),
                        r.text, r.probs, r.runs);
    ASSERT_EQ(r.text, "a command b");
    for (size_t k : {0u, 1u, 9u, 10u}) {
        EXPECT_EQ(r.runs[k].first_step, before[k].first_step);
        EXPECT_EQ(r.probs[k], probs_before[k]);
    }
    // 'n' is taken on the step where it was the runner-up, with its probability there.
    EXPECT_EQ(r.runs[7].first_step, before[7].first_step);
    EXPECT_NEAR(r.probs[7], std::exp(9.5) / (std::exp(10.0) + std::exp(9.5) + 95.0), 1e-4);
}

}  // namespace
