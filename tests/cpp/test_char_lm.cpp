// The character model of English text and beam search under it: Witten-Bell
// probabilities against a hand-worked reference, the file format and its
// faults, and readings of hand-built CTC scores, from one crop and from two.
#include "recognition/char_lm.h"
#include "recognition/ctc_beam.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using tarq::CharLanguageModel;
using tarq::CtcBeamSettings;
using Grams = std::vector<std::pair<std::string, uint32_t>>;

// Every n-gram of 1 to `order` characters of `text`.
Grams grams_of(const std::string& text, int order) {
    Grams out;
    for (int n = 1; n <= order; ++n) {
        for (size_t i = 0; i + static_cast<size_t>(n) <= text.size(); ++i) out.emplace_back(text.substr(i, n), 1);
    }
    return out;
}

TEST(CharLanguageModel, MatchesAHandWorkedWittenBellReference) {
    // "abab": a 2, b 2 (4 in all, 2 kinds); ab 2 after "a" (1 kind); ba 1 after "b".
    const CharLanguageModel lm(2, grams_of("abab", 2));
    const double u = 1.0 / 95;
    const double a = (2 + 2 * u) / 6, c = (0 + 2 * u) / 6;
    struct Case { const char* context; char next; double want; };
    const Case cases[] = {
        {"", 'a', a},
        {"", 'c', c},                       // never seen: the uniform share, discounted
        {"a", 'b', (2 + a) / 3},            // P(b) = P(a) here
        {"b", 'a', (1 + a) / 2},
        {"a", 'c', c / 3},
        {"zzza", 'b', (2 + a) / 3},         // only the last order - 1 characters count
        {"q", 'a', a},                      // an unseen context: the shorter one's share
        {"a\x01", 'b', a},                  // nothing before a character outside ASCII counts
        {"a", '\t', u},                     // such a character gets the uniform share
    };
    for (const Case& k : cases) {
        EXPECT_NEAR(std::exp(lm.log_prob(k.context, k.next)), k.want, 1e-6) << '"' << k.context << "\" " << k.next;
    }
}

TEST(CharLanguageModel, ProbabilitiesOverThePrintableCharactersSumToOne) {
    const CharLanguageModel lm(4, grams_of("the cat sat on the mat; the end.", 4));
    for (const char* context : {"", "t", "th", "the", "xthe", "zzz", " o"}) {
        double sum = 0.0;
        for (char c = 0x20; c <= 0x7E; ++c) sum += std::exp(static_cast<double>(lm.log_prob(context, c)));
        EXPECT_NEAR(sum, 1.0, 1e-5) << '"' << context << '"';
    }
    // Counts past what 32 bits hold, as a file may give them.
    const CharLanguageModel heavy(2, {{"a", 999999999}, {"a", 999999999}, {"a", 999999999}, {"a", 999999999},
                                      {"b", 999999999}, {"ab", 999999999}, {"ab", 999999999}});
    for (const char* context : {"", "a", "b"}) {
        double sum = 0.0;
        for (char c = 0x20; c <= 0x7E; ++c) sum += std::exp(static_cast<double>(heavy.log_prob(context, c)));
        EXPECT_NEAR(sum, 1.0, 1e-5) << '"' << context << '"';
    }
    EXPECT_NEAR(std::exp(heavy.log_prob("", 'a')), 0.8, 1e-3);
    // Counts given twice add up: the model of a text twice is the same in its odds.
    Grams twice = grams_of("the cat sat", 3);
    const Grams once = twice;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_GT(CharLanguageModel(3, twice).log_prob("th", 'e'), CharLanguageModel(3, once).log_prob("th", 'e'));
}

TEST(CharLanguageModel, RefusesBadNgramsAndOrders) {
    struct Case { int order; Grams grams; };
    const Case cases[] = {
        {0, {{"a", 1}}}, {9, {{"a", 1}}}, {2, {{"", 1}}}, {2, {{"abc", 1}}}, {2, {{"a", 0}}}, {2, {{"a\t", 1}}},
    };
    for (const Case& c : cases) EXPECT_THROW(CharLanguageModel(c.order, c.grams), std::invalid_argument) << c.order;
}

TEST(CharLanguageModel, ReadsItsFileAndNamesTheFaultyLine) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tarq_lm_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto write = [&](const char* name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    };
    // CRLF line ends; n-grams with spaces at either end.
    const CharLanguageModel lm = CharLanguageModel::from_file(
        write("good.txt", "tarq-char-lm 1\r\norder 2\r\n3\ta\r\n2\t \r\n2\ta \r\n1\t a\r\n"));
    EXPECT_EQ(lm.order(), 2);
    EXPECT_NEAR(std::exp(lm.log_prob("a", ' ')), (2 + (2 + 2.0 / 95) / 7) / 3, 1e-6);

    struct Case { const char* text; const char* line; };
    const Case cases[] = {
        {"", "line 1"},
        {"tarq-char-lm 2\norder 2\n", "line 1"},
        {"tarq-char-lm 1\norder 9\n", "line 2"},
        {"tarq-char-lm 1\norder 2\n1\ta\nab\n", "line 4"},      // no tab
        {"tarq-char-lm 1\norder 2\n1\ta\nx1\tab\n", "line 4"},  // not a count
        {"tarq-char-lm 1\norder 2\n0\ta\n", "line 3"},          // a count of 0
        {"tarq-char-lm 1\norder 2\n1\tabc\n", "line 3"},        // longer than the order
        {"tarq-char-lm 1\norder 2\n1\t\n", "line 3"},           // no n-gram
        {"tarq-char-lm 1\norder 2\n9999999999\ta\n", "line 3"}, // more digits than a count holds
    };
    for (const Case& c : cases) {
        try {
            CharLanguageModel::from_file(write("bad.txt", c.text));
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.line), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(CharLanguageModel::from_file((dir / "missing.txt").string()), std::runtime_error);
    std::filesystem::remove_all(dir);
}

// CTC scores over a small charset: each step a map of character -> probability,
// the rest of its mass on the blank; scores are natural logs.
const std::vector<std::string> kCharset = {"", "t", "h", "e", "o", "l", " ", " "};

std::vector<float> scores_of(const std::vector<std::map<int, float>>& steps, size_t classes = kCharset.size()) {
    std::vector<float> out;
    for (const auto& step : steps) {
        std::vector<float> row(classes, 1e-6f);
        float rest = 1.0f;
        for (const auto& [k, p] : step) row[static_cast<size_t>(k)] = p, rest -= p;
        row[0] = std::max(rest, 1e-6f);
        for (float p : row) out.push_back(std::log(p));
    }
    return out;
}

std::string read(const std::vector<std::map<int, float>>& steps, const CharLanguageModel& lm,
                 const CtcBeamSettings& settings) {
    const std::vector<float> scores = scores_of(steps);
    std::string text;
    const std::vector<int> labels = tarq::ctc_beam_search(scores.data(), static_cast<int>(steps.size()),
                                                          static_cast<int>(kCharset.size()), kCharset, lm, settings);
    for (int k : labels) text += kCharset[static_cast<size_t>(k)];
    return text;
}

TEST(CtcBeamSearch, ReadsSureStepsAsGreedyAndLetsTheModelSettleTornOnes) {
    const CharLanguageModel lm(3, grams_of("the hello the then the", 3));
    CtcBeamSettings settings;
    CtcBeamSettings without = settings;
    without.lm_weight = 0.0f, without.char_bonus = 0.0f;
    const std::map<int, float> blank;
    // "t h e" sure, each letter a step with blanks between; "l l" doubled
    // only across a blank; a letter held over two steps is one letter.
    const std::vector<std::map<int, float>> sure = {{{1, 0.99f}}, blank, {{2, 0.99f}}, {{2, 0.99f}}, blank,
                                                    {{5, 0.99f}}, blank, {{5, 0.99f}}, {{6, 0.99f}}};
    EXPECT_EQ(read(sure, lm, settings), "thll ");
    EXPECT_EQ(read(sure, lm, without), "thll ");
    const std::vector<std::map<int, float>> the = {{{1, 0.99f}}, {{2, 0.99f}}, {{3, 0.98f}}};
    EXPECT_EQ(read(the, lm, settings), "the");

    // The last letter torn between o (0.5) and e (0.45): the text decides.
    const std::vector<std::map<int, float>> torn = {{{1, 0.99f}}, {{2, 0.99f}}, {{4, 0.5f}, {3, 0.45f}}};
    EXPECT_EQ(read(torn, lm, without), "tho");
    EXPECT_EQ(read(torn, lm, settings), "the");

    // The two space classes count as one: 0.3 + 0.3 outweighs a letter's 0.4.
    const std::vector<std::map<int, float>> space = {{{4, 0.4f}, {6, 0.3f}, {7, 0.3f}}};
    EXPECT_EQ(read(space, lm, without), " ");

    EXPECT_EQ(read({}, lm, settings), "");
}

std::string text_of(const std::vector<int>& labels) {
    std::string text;
    for (int k : labels) text += kCharset[static_cast<size_t>(k)];
    return text;
}

TEST(CtcBeamSearch, ReadingsComeBestFirstEachADifferentText) {
    const CharLanguageModel lm(3, grams_of("the hello the then the", 3));
    const CtcBeamSettings settings;
    const std::vector<std::map<int, float>> torn = {{{1, 0.99f}}, {{2, 0.99f}}, {{4, 0.5f}, {3, 0.45f}}};
    const std::vector<float> scores = scores_of(torn);
    const int classes = static_cast<int>(kCharset.size());
    const auto readings = tarq::ctc_beam_readings(scores.data(), 3, classes, kCharset, lm, settings, 4);
    ASSERT_EQ(readings.size(), 4u);
    EXPECT_EQ(text_of(readings[0]), "the");
    EXPECT_EQ(text_of(readings[1]), "tho");
    for (size_t i = 0; i < readings.size(); ++i) {
        for (size_t j = 0; j < i; ++j) EXPECT_NE(readings[i], readings[j]) << i << " " << j;
    }
    EXPECT_EQ(tarq::ctc_beam_readings(scores.data(), 3, classes, kCharset, lm, settings, 1).size(), 1u);
    EXPECT_EQ(tarq::ctc_beam_readings(scores.data(), 3, classes, kCharset, lm, settings, 0).size(), 1u);
    const auto none = tarq::ctc_beam_readings(scores.data(), 0, classes, kCharset, lm, settings, 3);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_TRUE(none[0].empty());
}

TEST(CtcViewLogProbs, RowsAreDistributionsWithTheSpacesMerged) {
    const std::vector<float> scores = scores_of({{{4, 0.4f}, {6, 0.3f}, {7, 0.2f}}, {{1, 0.9f}}});
    const int classes = static_cast<int>(kCharset.size());
    const std::vector<float> view = tarq::ctc_view_log_probs(scores.data(), 2, classes, kCharset);
    ASSERT_EQ(view.size(), scores.size());
    for (int t = 0; t < 2; ++t) {
        double sum = 0.0;
        for (int k = 0; k < classes; ++k) sum += std::exp(static_cast<double>(view[static_cast<size_t>(t * classes + k)]));
        EXPECT_NEAR(sum, 1.0, 1e-5) << "step " << t;
        EXPECT_TRUE(std::isinf(view[static_cast<size_t>(t * classes + 7)])) << "step " << t;
    }
    EXPECT_NEAR(std::exp(view[6]), 0.5, 1e-5);
    EXPECT_NEAR(std::exp(view[4]), 0.4, 1e-5);
}

TEST(CtcBestSupported, TakesTheReadingBothCropsHold) {
    const CharLanguageModel lm(3, grams_of("the hello the then the", 3));
    CtcBeamSettings plain;
    plain.lm_weight = 0.0f, plain.char_bonus = 0.0f;
    const CtcBeamSettings with_model;
    const int classes = static_cast<int>(kCharset.size());
    const auto view_of = [&](const std::vector<std::map<int, float>>& steps) {
        const std::vector<float> scores = scores_of(steps);
        return tarq::ctc_view_log_probs(scores.data(), static_cast<int>(steps.size()), classes, kCharset);
    };
    // The last letter: o over e on the first crop, e over o on the second, by more.
    const std::vector<float> first = view_of({{{1, 0.99f}}, {{2, 0.99f}}, {{4, 0.5f}, {3, 0.45f}}});
    const std::vector<float> second = view_of({{{1, 0.99f}}, {{2, 0.99f}}, {{3, 0.7f}, {4, 0.25f}}});
    // Two steps hold neither "the" nor "tho".
    const std::vector<float> short_one = view_of({{{1, 0.99f}}, {{2, 0.99f}}});
    const tarq::CtcView a{first.data(), 3}, b{second.data(), 3}, c{short_one.data(), 2};
    const std::vector<std::vector<int>> readings = {{1, 2, 4}, {1, 2, 3}, {1, 2}};  // tho, the, th
    struct Case {
        std::vector<tarq::CtcView> views;
        const CtcBeamSettings* settings;
        size_t expected;
    };
    const std::vector<Case> cases = {
        {{a}, &plain, 0},         // one crop: its own winner
        {{a, b}, &plain, 1},      // mean log-likelihood: (0.45 x 0.7) over (0.5 x 0.25)
        {{b, a}, &plain, 1},      // the order of the crops does not count
        {{a}, &with_model, 1},    // the model of the text settles one crop's tie
        {{a, c}, &plain, 2},      // a reading a crop cannot hold loses
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(tarq::ctc_best_supported(cases[i].views, classes, kCharset, readings, lm, *cases[i].settings),
                  cases[i].expected)
            << "case " << i;
    }
    EXPECT_EQ(tarq::ctc_best_supported({a, b}, classes, kCharset, {}, lm, plain), 0u);
}

TEST(CtcClosingMark, AddsTheMarkTheEndHolds) {
    const std::vector<std::string> charset = {"", "t", "o", ".", ",", " "};
    const int classes = static_cast<int>(charset.size());
    const CharLanguageModel lm(3, grams_of("to. to. to. so to", 3));
    CtcBeamSettings plain;
    plain.lm_weight = 0.0f, plain.char_bonus = 0.0f;
    CtcBeamSettings bonus = plain;
    bonus.char_bonus = 1.0f;
    const CtcBeamSettings with_model;
    // "to" read surely, then a step past it that holds the given marks.
    const auto end_of = [&](std::map<int, float> past) {
        return tarq::ctc_view_log_probs(scores_of({{{1, 0.99f}}, {{2, 0.99f}}, past}, charset.size()).data(), 3,
                                        classes, charset);
    };
    const std::vector<int> to = {1, 2};
    struct Case {
        std::map<int, float> past;
        std::string marks;
        const CtcBeamSettings* settings;
        char expected;
    };
    const std::vector<Case> cases = {
        {{{3, 0.6f}}, ".,", &plain, '.'},              // likelier than the blank
        {{{3, 0.3f}}, ".,", &plain, '\0'},             // less likely: none
        {{{3, 0.3f}}, ".,", &bonus, '.'},              // log(0.3 / 0.7) + 1 > 0
        {{{3, 0.3f}, {4, 0.5f}}, ".,", &plain, ','},   // the likelier of two
        {{{3, 0.4f}, {4, 0.4f}}, ",.", &plain, ','},   // equal: the first
        {{{3, 0.4f}, {4, 0.4f}}, ",.", &with_model, '.'},  // the text after "to" settles it
        {{{3, 0.9f}}, ";", &bonus, '\0'},              // a mark the charset lacks
        {{}, ".,", &plain, '\0'},                      // paper past the word
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::vector<float> end = end_of(cases[i].past);
        EXPECT_EQ(tarq::ctc_closing_mark({end.data(), 3}, classes, charset, to, "so to", cases[i].marks, lm,
                                         *cases[i].settings),
                  cases[i].expected)
            << "case " << i;
    }
    // Too few steps for the last characters, or none of them.
    const std::vector<float> end = end_of({{3, 0.9f}});
    EXPECT_EQ(tarq::ctc_closing_mark({end.data(), 1}, classes, charset, to, "to", ".", lm, bonus), '\0');
    EXPECT_EQ(tarq::ctc_closing_mark({end.data(), 3}, classes, charset, {}, "to", ".", lm, bonus), '\0');
}

}  // namespace
