// Vietnamese word counts and the correction of unsure marks: probabilities
// by hand, the letter table, files refused, and corrections of greedy
// readings built token by token.
#include "recognition/syllable_correction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using tarq::SyllableCorrection;
using tarq::SyllableModel;
using tarq::TokenChoice;

TEST(SyllableModel, WordsAndPairsByHand) {
    // 100 words of 3 kinds; "cửa" is followed by "sổ" 8 times and by "số" once.
    const SyllableModel model({{"để", 60}, {"số", 30}, {"sổ", 10}, {"cửa sổ", 8}, {"cửa số", 1}, {"để", 0 + 1}});
    const double total = 101.0, kinds = 3.0;
    const auto alone = [&](double count) { return (count + 0.5) / (total + 0.5 * (kinds + 1)); };
    EXPECT_NEAR(model.log_prob("", "để"), std::log(alone(61)), 1e-9);
    EXPECT_NEAR(model.log_prob("", "đế"), std::log(alone(0)), 1e-9);      // unseen: possible, unlikely
    EXPECT_NEAR(model.log_prob("chữ", "số"), std::log(alone(30)), 1e-9);  // a word no pair starts
    // Witten-Bell after "cửa": 9 pairs of 2 kinds.
    EXPECT_NEAR(model.log_prob("cửa", "sổ"), std::log((8 + 2 * alone(10)) / (9 + 2.0)), 1e-9);
    EXPECT_NEAR(model.log_prob("cửa", "để"), std::log((0 + 2 * alone(61)) / (9 + 2.0)), 1e-9);
    EXPECT_GT(model.log_prob("cửa", "sổ"), model.log_prob("cửa", "số"));
    EXPECT_LT(model.log_prob("", "sổ"), model.log_prob("", "số"));

    for (const auto& bad : std::vector<std::pair<std::string, uint32_t>>{
             {"", 1}, {"để", 0}, {"cửa  sổ", 1}, {"cửa sổ ", 1}, {"a\tb", 1}, {" sổ", 1}}) {
        EXPECT_THROW(SyllableModel({bad}), std::invalid_argument) << '"' << bad.first << '"';
    }
}

TEST(SyllableModel, FromFileReadsTheFormatAndRefusesFaults) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tarq_syllables_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto write = [&](const char* name, const std::string& text) {
        const std::filesystem::path path = dir / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    };
    const SyllableModel model =
        SyllableModel::from_file(write("good.txt", "tarq-syllables 1\r\n3\tcủa\r\n1\tcúa\n2\tcủa tôi\n"));
    EXPECT_NEAR(model.log_prob("", "của") - model.log_prob("", "cúa"), std::log(3.5 / 1.5), 1e-9);
    EXPECT_GT(model.log_prob("của", "tôi"), model.log_prob("", "tôi"));

    struct Case { const char* name; std::string text; const char* says; };
    const Case cases[] = {
        {"header.txt", "tarq-char-lm 1\n3\tcủa\n", "must start with"},
        {"empty.txt", "", "must start with"},
        {"tabless.txt", "tarq-syllables 1\n3 của\n", "line 2"},
        {"count.txt", "tarq-syllables 1\n3\tcủa\nx3\tcúa\n", "line 3"},
        {"zero.txt", "tarq-syllables 1\n0\tcủa\n", "line 2"},
        {"huge.txt", "tarq-syllables 1\n99999999999\tcủa\n", "line 2"},
        {"spaces.txt", "tarq-syllables 1\n3\tcủa  tôi\n", "Bad word count entry"},
    };
    for (const Case& c : cases) {
        try {
            SyllableModel::from_file(write(c.name, c.text));
            ADD_FAILURE() << c.name << " was read";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(SyllableModel::from_file((dir / "missing.txt").string()), std::runtime_error);
    std::filesystem::remove_all(dir);
}

TEST(SyllableCorrection, LetterTable) {
    struct Case { const char* text; bool letter; const char* lower; char bare; bool upper; };
    const Case cases[] = {
        {"ể", true, "ể", 'e', false}, {"Ể", true, "ể", 'e', true}, {"Đ", true, "đ", 'd', true},
        {"ợ", true, "ợ", 'o', false}, {"ẵ", true, "ẵ", 'a', false}, {"Ỵ", true, "ỵ", 'y', true},
        {"q", true, "q", 'q', false}, {"W", true, "w", 'w', true},  {"7", false, "", 0, false},
        {" ", false, "", 0, false},   {"é", true, "é", 'e', false}, {"ç", false, "", 0, false},
        {"", false, "", 0, false},    {"ab", false, "", 0, false},
    };
    for (const Case& c : cases) {
        std::string lower;
        char bare = 0;
        bool upper = false;
        ASSERT_EQ(tarq::vietnamese_letter(c.text, lower, bare, upper), c.letter) << c.text;
        if (!c.letter) continue;
        EXPECT_EQ(lower, c.lower) << c.text;
        EXPECT_EQ(bare, c.bare) << c.text;
        EXPECT_EQ(upper, c.upper) << c.text;
    }
}

// A reading built from texts: each step's token, its probability and its
// other choices, by text.
struct Step {
    std::string text;
    float probability;
    std::vector<std::pair<std::string, float>> choices;
};

class Reading {
public:
    Reading() : texts_{"", "", "", ""} {}  // the special tokens

    int64_t id(const std::string& text) {
        for (size_t i = 4; i < texts_.size(); ++i) {
            if (texts_[i] == text) return static_cast<int64_t>(i);
        }
        texts_.push_back(text);
        return static_cast<int64_t>(texts_.size() - 1);
    }

    // The text after correction, and the probability of each step kept.
    std::string correct(const std::vector<Step>& steps, const SyllableModel& model, std::vector<float>& probs,
                        const SyllableCorrection& settings = SyllableCorrection()) {
        std::vector<int64_t> tokens{1};
        probs.assign(1, 1.0f);
        std::vector<std::vector<TokenChoice>> choices(1);
        for (const Step& s : steps) {
            tokens.push_back(id(s.text));
            probs.push_back(s.probability);
            choices.emplace_back();
            for (const auto& [text, p] : s.choices) choices.back().push_back({id(text), p});
        }
        tokens.push_back(2);
        probs.push_back(0.99f);
        choices.emplace_back();
        tarq::correct_syllables(texts_, model, settings, choices, tokens, probs);
        std::string out;
        for (int64_t t : tokens) out += texts_[static_cast<size_t>(t)];
        probs = std::vector<float>(probs.begin() + 1, probs.end() - 1);
        return out;
    }

private:
    std::vector<std::string> texts_;
};

TEST(SyllableCorrection, UnsureMarksAgainstTheCounts) {
    const SyllableModel model({{"để", 300}, {"đế", 1}, {"của", 600}, {"số", 140}, {"sổ", 130}, {"cửa", 50},
                               {"cửa sổ", 40}, {"đá", 500}, {"tôi", 100}, {"toi", 1}});
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* want;
    };
    const Case cases[] = {
        {"a second choice of the same letter wins",
         {{"đ", 0.99f, {}}, {"ế", 0.6f, {{"ể", 0.3f}, {"é", 0.05f}}}}, "để"},
        {"a choice of another bare letter is not looked at",
         {{"đ", 0.99f, {}}, {"ế", 0.6f, {{"á", 0.3f}}}}, "đế"},
        {"a choice below choice_from is not looked at",
         {{"c", 0.99f, {}}, {"ú", 0.99f, {{"ủ", 0.005f}}}, {"a", 0.99f, {}}}, "cúa"},
        {"a sure reading outweighs the counts",
         {{"t", 0.99f, {}}, {"o", 0.97f, {{"ô", 0.011f}}}, {"i", 0.99f, {}}}, "toi"},
        {"the case is kept",
         {{"Đ", 0.99f, {}}, {"Ế", 0.6f, {{"ể", 0.3f}}}}, "ĐẾ"},
        {"upper-case words are looked up in lower case",
         {{"Đ", 0.99f, {}}, {"Ế", 0.6f, {{"Ể", 0.3f}}}}, "ĐỂ"},
        {"d and đ are one bare letter",
         {{"d", 0.6f, {{"đ", 0.35f}}}, {"ế", 0.9f, {{"ể", 0.08f}}}}, "để"},
        {"the word before decides between two common ones",
         {{"c", 0.99f, {}}, {"ử", 0.99f, {}}, {"a", 0.99f, {}}, {" ", 0.99f, {}},
          {"s", 0.99f, {}}, {"ố", 0.55f, {{"ổ", 0.4f}}}},
         "cửa sổ"},
        {"and is forgotten after anything but one space",
         {{"c", 0.99f, {}}, {"ử", 0.99f, {}}, {"a", 0.99f, {}}, {",", 0.99f, {}}, {" ", 0.99f, {}},
          {"s", 0.99f, {}}, {"ố", 0.55f, {{"ổ", 0.4f}}}},
         "cửa, số"},
        {"digits and marks end words",
         {{"7", 0.99f, {}}, {"đ", 0.99f, {}}, {"ế", 0.6f, {{"ể", 0.3f}}}, {"1", 0.99f, {}}}, "7để1"},
    };
    for (const Case& c : cases) {
        Reading reading;
        std::vector<float> probs;
        EXPECT_EQ(reading.correct(c.steps, model, probs), c.want) << c.name;
    }

    // A corrected letter takes the probability of the choice it became.
    Reading reading;
    std::vector<float> probs;
    ASSERT_EQ(reading.correct({{"đ", 0.99f, {}}, {"ế", 0.6f, {{"ể", 0.3f}}}}, model, probs), "để");
    EXPECT_EQ(probs, (std::vector<float>{0.99f, 0.3f}));
}

TEST(SyllableCorrection, OnlyTheLeastSureLettersAreLookedAt) {
    // The likeliest word changes the surer letter; with one letter looked at,
    // only the less sure one may change.
    const SyllableModel model({{"eể", 100}, {"ẻe", 200}, {"ee", 1}});
    SyllableCorrection settings;
    settings.max_letters = 1;
    Reading reading;
    std::vector<float> probs;
    EXPECT_EQ(reading.correct({{"e", 0.6f, {{"ẻ", 0.35f}}}, {"e", 0.5f, {{"ể", 0.45f}}}}, model, probs, settings),
              "eể");
    settings.max_letters = 2;
    EXPECT_EQ(reading.correct({{"e", 0.6f, {{"ẻ", 0.35f}}}, {"e", 0.5f, {{"ể", 0.45f}}}}, model, probs, settings),
              "ẻe");
}

}  // namespace
