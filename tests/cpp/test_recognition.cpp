// Angle classifier, CTC recogniser and sequence-to-sequence recogniser: the
// pure pre- and post-processing steps directly, the batching, ordering and
// output handling through tiny fixture models (tests/cpp/make_fixture_models.py)
// whose outputs encode their inputs.
#include "classification/angle_classifier.h"
#include "recognition/ctc_beam.h"
#include "recognition/ctc_recognizer.h"
#include "recognition/seq2seq_recognizer.h"
#include "runtime/model_session.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using tarq::AngleClassifier;
using tarq::AngleResult;
using tarq::CtcOutput;
using tarq::CtcRecognizer;
using tarq::Seq2SeqOutput;
using tarq::Seq2SeqRecognizer;

cv::Mat uniform_crop(int cols, int rows, int r, int g, int b) {
    return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(r, g, b));
}

// Value the classifier and the CTC recogniser give one channel of a pixel.
float centred(int value) {
    const float x = static_cast<float>(value * (1.0 / 255.0));
    return (x - 0.5f) / 0.5f;
}

// First position where a 48-row planar block differs from the expectation
// "channel value for columns < w, 0 from w on", or "" when none does.
std::string planar_mismatch(const float* block, int width, int w, const float expected[3]) {
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 48; ++r) {
            for (int x = 0; x < width; ++x) {
                const float want = x < w ? expected[c] : 0.0f;
                const float got = block[(static_cast<size_t>(c) * 48 + r) * width + x];
                if (std::fabs(got - want) > 1e-6f) {
                    std::ostringstream where;
                    where << "plane " << c << " row " << r << " col " << x << ": " << got << " != " << want;
                    return where.str();
                }
            }
        }
    }
    return "";
}

// ---------------------------------------------------------------------------
// Angle classifier: pure steps

TEST(ClassifierResizedWidth, FollowsAspectRatioCappedAt192) {
    struct Case {
        int cols, rows, width;
    };
    const std::vector<Case> cases = {
        {100, 25, 192},   // ratio 4: exactly the tensor width
        {30, 20, 72},     // ratio 1.5
        {1000, 20, 192},  // squeezed
        {3, 200, 1},      // 0.72 rounds up to 1
        {193, 48, 192},   // one column too wide
        {61, 48, 61},     // ceil(60.999...) keeps 61
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tarq::classifier_resized_width(c.cols, c.rows), c.width) << c.cols << "x" << c.rows;
    }
}

TEST(ClassifierPreprocess, CentresEveryChannelAndPadsRightWithZeros) {
    struct Case {
        int cols, rows, r, g, b, w;
    };
    const std::vector<Case> cases = {
        {30, 20, 255, 0, 255, 72},
        {30, 20, 0, 255, 0, 72},  // black channels become -1, yet the padding stays 0
        {100, 25, 0, 255, 0, 192},
        {3, 200, 128, 64, 32, 1},
    };
    for (const Case& c : cases) {
        std::vector<float> out = {7.0f, 8.0f};  // earlier crops of the batch
        tarq::classifier_preprocess(uniform_crop(c.cols, c.rows, c.r, c.g, c.b), out);
        ASSERT_EQ(out.size(), 2u + 27648u);
        EXPECT_EQ(out[0], 7.0f);
        EXPECT_EQ(out[1], 8.0f);
        const float expected[3] = {centred(c.r), centred(c.g), centred(c.b)};
        EXPECT_EQ(planar_mismatch(out.data() + 2, 192, c.w, expected), "") << c.cols << "x" << c.rows;
    }
}

TEST(ClassifierPreprocess, LaysOutPlanesRowByRow) {
    // 192 x 48 needs no resize, so every pixel can be traced to its slot.
    cv::Mat crop(48, 192, CV_8UC3);
    for (int r = 0; r < 48; ++r) {
        for (int x = 0; x < 192; ++x) crop.at<cv::Vec3b>(r, x) = cv::Vec3b(x % 256, r * 5, (x + r) % 256);
    }
    std::vector<float> out;
    tarq::classifier_preprocess(crop, out);
    ASSERT_EQ(out.size(), 27648u);
    for (int r = 0; r < 48; ++r) {
        for (int x = 0; x < 192; ++x) {
            const cv::Vec3b px = crop.at<cv::Vec3b>(r, x);
            for (int c = 0; c < 3; ++c) {
                ASSERT_NEAR(out[c * 9216 + r * 192 + x], centred(px[c]), 1e-6f) << c << "," << r << "," << x;
            }
        }
    }
}

TEST(AngleFromScores, SoftmaxPicksLabelTiesGoToZero) {
    struct Case {
        float s0, s1;
        std::string label;
        float score;
    };
    const std::vector<Case> cases = {
        {0.0f, std::log(99.0f), "180", 0.99f},
        {0.0f, std::log(9.0f), "180", 0.9f},
        {3.0f, 3.0f, "0", 0.5f},
        {std::log(99.0f), 0.0f, "0", 0.99f},
        {100.0f, 100.0f, "0", 0.5f},  // exp(100) would overflow a float without the max shift
        {-40.0f, 60.0f, "180", 1.0f},
    };
    for (const Case& c : cases) {
        const AngleResult result = tarq::angle_from_scores(c.s0, c.s1);
        EXPECT_EQ(result.label, c.label) << c.s0 << ", " << c.s1;
        EXPECT_NEAR(result.score, c.score, 1e-6f) << c.s0 << ", " << c.s1;
    }
}

// ---------------------------------------------------------------------------
// CTC recogniser: pure steps

TEST(CtcCharset, MapsClassesToPrintableAscii) {
    const std::vector<std::string> charset = tarq::ctc_charset();
    ASSERT_EQ(charset.size(), 97u);
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "blank"}, {1, "0"}, {10, "9"}, {11, ":"}, {17, "@"}, {18, "A"}, {43, "Z"}, {44, "["},
        {50, "a"},    {75, "z"}, {79, "~"}, {80, "!"}, {94, "/"}, {95, " "}, {96, " "},
    };
    for (const auto& [index, text] : cases) EXPECT_EQ(charset[index], text) << "class " << index;
    for (int i = 1; i < 97; ++i) EXPECT_EQ(charset[i].size(), 1u) << "class " << i;
}

TEST(CtcBatchWidth, DynamicFollowsWidestCropFixedStaysAt320) {
    struct Case {
        float max_ratio;
        bool dynamic;
        int width;
    };
    const std::vector<Case> cases = {
        {5.0f, true, 320},        // batch of ratios 2, 3, 5
        {0.0f, true, 320},        // never below 320
        {6.6666665f, true, 320},  // the floor ratio itself
        {6.7f, true, 321},
        {10.0f, true, 480},
        {10.01f, true, 480},  // 480.48 truncated
        {12.0f, false, 320},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tarq::ctc_batch_width(c.max_ratio, c.dynamic), c.width) << c.max_ratio << " " << c.dynamic;
    }
}

TEST(CtcBatchEnds, ShortLinesGoSixAtATimeLongOnesAloneWithinTheColumnBound) {
    struct Case {
        std::vector<float> ratios;
        bool dynamic;
        std::vector<size_t> ends;
    };
    const std::vector<Case> cases = {
        {{}, true, {}},
        {{2, 3, 4, 5, 6, 6, 6}, true, {6, 7}},      // 6 x 320 columns is the bound itself
        {{2, 3, 7}, true, {3}},                     // 3 x 336
        {{5, 10, 10, 10, 10, 20}, true, {4, 6}},     // 4 x 480 fits, 5 x 480 does not; then 2 x 960
        {{10, 41}, true, {1, 2}},                   // 2 x 1968 is over the bound
        {{50, 60}, true, {1, 2}},                   // each wider than the bound: alone
        {{50, 60, 70, 80, 90, 100, 110}, false, {6, 7}},  // a fixed-width model always takes 320
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tarq::ctc_batch_ends(c.ratios, c.dynamic), c.ends) << c.ratios.size() << " crops";
    }
}

TEST(CtcResizedWidth, RoundsUpAndStaysInsideTheBatch) {
    struct Case {
        int cols, rows, batch_width, width;
    };
    const std::vector<Case> cases = {
        {40, 20, 320, 96},      // ratio 2
        {1001, 100, 480, 480},  // ratio 10.01 would need 481
        {3, 200, 320, 1},
        {200, 20, 320, 320},  // ratio 10 squeezed by a fixed-width model
        {100, 20, 480, 240},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tarq::ctc_resized_width(c.cols, c.rows, c.batch_width), c.width) << c.cols << "x" << c.rows;
    }
}

TEST(CtcPreprocess, PadsEachRowToTheBatchWidthWithZeros) {
    std::vector<float> out = {5.0f};
    tarq::ctc_preprocess(uniform_crop(40, 20, 0, 255, 51), 320, out);
    ASSERT_EQ(out.size(), 1u + 3u * 48u * 320u);
    EXPECT_EQ(out[0], 5.0f);
    const float expected[3] = {-1.0f, 1.0f, centred(51)};
    EXPECT_EQ(planar_mismatch(out.data() + 1, 320, 96, expected), "");
}

TEST(CtcShifted, RepeatsTheFirstColumnTwoRecogniserColumnsWide) {
    struct Case {
        int rows, added;
    };
    for (const Case& c : std::vector<Case>{{48, 2}, {20, 1}, {10, 1}, {100, 4}, {1, 1}}) {
        cv::Mat crop(c.rows, 5, CV_8UC3);
        for (int x = 0; x < 5; ++x) crop.col(x).setTo(cv::Scalar(10 * x, 20 * x, 30 * x + 1));
        const cv::Mat out = tarq::ctc_shifted(crop);
        ASSERT_EQ(out.rows, c.rows) << c.rows;
        ASSERT_EQ(out.cols, 5 + c.added) << c.rows;
        for (int x = 0; x < c.added; ++x) EXPECT_EQ(cv::norm(out.col(x), crop.col(0), cv::NORM_INF), 0.0) << c.rows;
        EXPECT_EQ(cv::norm(out.colRange(c.added, out.cols), crop, cv::NORM_INF), 0.0) << c.rows;
    }
}

TEST(CtcDecode, GreedyCollapsesRepeatsDropsBlanksAndBreaksTiesLow) {
    struct Case {
        std::vector<std::vector<int>> winners;  // per step; two entries tie for the maximum
        std::string text;
        std::vector<int> emitting_steps;
        std::vector<std::pair<int, int>> runs;  // first and last step of each character
    };
    const std::vector<Case> cases = {
        {{{0}, {18}, {18}, {0}, {18}, {95}, {96}}, "AA  ", {1, 4, 5, 6}, {{1, 2}, {4, 4}, {5, 5}, {6, 6}}},
        {{{0}, {0}, {0}}, "", {}, {}},
        {{{18}, {0, 18}, {18}}, "AA", {0, 2}, {{0, 0}, {2, 2}}},  // a tie with blank is a blank step
        {{{20, 18}}, "A", {0}, {{0, 0}}},
        {{{50}, {50}, {51}, {50}}, "aba", {0, 2, 3}, {{0, 1}, {2, 2}, {3, 3}}},
        {{}, "", {}, {}},
    };
    const std::vector<std::string> charset = tarq::ctc_charset();
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (const Case& c : cases) {
        const int steps = static_cast<int>(c.winners.size());
        std::vector<float> scores(static_cast<size_t>(steps) * 97);
        std::vector<float> softmax(steps);
        for (int t = 0; t < steps; ++t) {
            float* row = scores.data() + t * 97;
            for (int k = 0; k < 97; ++k) row[k] = noise(rng);
            for (int k : c.winners[t]) row[k] = 4.0f;
            double sum = 0.0;
            for (int k = 0; k < 97; ++k) sum += std::exp(static_cast<double>(row[k]));
            softmax[t] = static_cast<float>(std::exp(4.0) / sum);
        }
        std::string text = "stale";
        std::vector<float> probs = {9.0f};
        std::vector<tarq::CtcRun> runs = {{7, 7}};
        tarq::ctc_decode(scores.data(), steps, 97, charset, text, probs, &runs);
        EXPECT_EQ(text, c.text);
        ASSERT_EQ(probs.size(), c.emitting_steps.size()) << c.text;
        for (size_t j = 0; j < probs.size(); ++j) EXPECT_NEAR(probs[j], softmax[c.emitting_steps[j]], 1e-6f);
        ASSERT_EQ(runs.size(), c.runs.size()) << c.text;
        for (size_t j = 0; j < runs.size(); ++j) {
            EXPECT_EQ(std::make_pair(runs[j].first_step, runs[j].last_step), c.runs[j]) << c.text << " #" << j;
        }
        std::string again;
        std::vector<float> again_probs;
        tarq::ctc_decode(scores.data(), steps, 97, charset, again, again_probs);  // the runs are optional
        EXPECT_EQ(again, c.text);
    }
}

TEST(CtcRunPeaks, HighestProbabilityOverEachRunWithAllClassesOfTheCharacter) {
    // Classes: blank, 'a', 'b' and two spaces; each row holds log-probabilities,
    // so its softmax is the row's own probabilities.
    const std::vector<std::string> charset = {"blank", "a", "b", " ", " "};
    const std::vector<std::vector<double>> probs = {
        {0.60, 0.30, 0.05, 0.03, 0.02},
        {0.10, 0.80, 0.05, 0.03, 0.02},
        {0.50, 0.40, 0.05, 0.03, 0.02},
        {0.20, 0.05, 0.05, 0.40, 0.30},
        {0.10, 0.05, 0.75, 0.05, 0.05},
    };
    std::vector<float> scores;
    for (const auto& row : probs) {
        for (double p : row) scores.push_back(static_cast<float>(std::log(p)));
    }
    struct Case {
        std::string text;
        std::vector<tarq::CtcRun> runs;
        std::vector<float> peaks;
    };
    const std::vector<Case> cases = {
        {"a", {{0, 2}}, {0.80f}},                 // the run's highest step, not its first
        {" ", {{3, 3}}, {0.70f}},                 // both space classes count
        {"ab", {{1, 1}, {4, 6}}, {0.80f, 0.75f}}, // steps past the last are not read
        {"b", {{3, 2}}, {0.0f}},                  // a run of no steps
        {"", {}, {}},
    };
    for (const Case& c : cases) {
        const std::vector<float> peaks = tarq::ctc_run_peaks(scores.data(), 5, 5, charset, c.text, c.runs);
        ASSERT_EQ(peaks.size(), c.peaks.size()) << c.text;
        for (size_t k = 0; k < peaks.size(); ++k) EXPECT_NEAR(peaks[k], c.peaks[k], 1e-6f) << c.text << " #" << k;
    }
}

// ---------------------------------------------------------------------------
// Sequence-to-sequence recogniser: pure steps

TEST(Seq2SeqInputWidth, ScalesToHeight32RoundsUpToTensClamps) {
    struct Case {
        int cols, rows, width;
    };
    const std::vector<Case> cases = {
        {100, 32, 100}, {105, 32, 110},
        {63, 20, 100},  // 100.8 is truncated before rounding up
        {20, 32, 32},   {1, 32, 32},
        {2000, 32, 512},  // the cap, not a multiple of 10
        {511, 32, 512},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tarq::seq2seq_input_width(c.cols, c.rows), c.width) << c.cols << "x" << c.rows;
    }
}

TEST(Seq2SeqPreprocess, SwapsFirstAndLastChannelAndScales) {
    struct Case {
        int cols, rows, r, g, b, width;
        float planes[3];
    };
    const std::vector<Case> cases = {
        {63, 20, 255, 0, 0, 100, {0.0f, 0.0f, 1.0f}},  // pure red in RGB order
        {100, 32, 10, 20, 30, 100, {30 / 255.0f, 20 / 255.0f, 10 / 255.0f}},
    };
    for (const Case& c : cases) {
        int width = -1;
        const std::vector<float> block = tarq::seq2seq_preprocess(uniform_crop(c.cols, c.rows, c.r, c.g, c.b), width);
        EXPECT_EQ(width, c.width);
        ASSERT_EQ(block.size(), 3u * 32u * c.width);
        for (int p = 0; p < 3; ++p) {
            const size_t plane = 32u * c.width;
            for (size_t k = 0; k < plane; ++k) {
                ASSERT_NEAR(block[p * plane + k], c.planes[p], 1e-6f) << "plane " << p << " value " << k;
            }
        }
    }
}

// The wheel's folder must hold exactly one versioned runtime library; a bare
// SONAME or a stray file does not count.
TEST(RuntimeLibraryIn, PicksTheOneVersionedLibrary) {
    struct Case {
        std::vector<std::string> files;
        std::string expected;  // file name, or "" when refused
    };
    const std::vector<Case> cases = {
        {{"libonnxruntime.so.1.22.1", "onnxruntime_pybind11_state.so"}, "libonnxruntime.so.1.22.1"},
        {{"libonnxruntime.so.1", "libonnxruntime.so"}, ""},
        {{"libonnxruntime.so.1.22.1", "libonnxruntime.so.1.23.0"}, ""},
        {{}, ""},
    };
    const auto root = std::filesystem::temp_directory_path() / ("tarq-capi-" + std::to_string(::getpid()));
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto dir = root / std::to_string(i);
        std::filesystem::create_directories(dir);
        for (const auto& f : cases[i].files) std::ofstream(dir / f) << "x";
        if (cases[i].expected.empty()) {
            EXPECT_THROW(tarq::runtime_library_in(dir.string()), std::runtime_error) << "case " << i;
        } else {
            EXPECT_EQ(tarq::runtime_library_in(dir.string()), (dir / cases[i].expected).string()) << "case " << i;
        }
    }
    EXPECT_THROW(tarq::runtime_library_in((root / "missing").string()), std::runtime_error);
    std::filesystem::remove_all(root);
}

// ---------------------------------------------------------------------------
// Through fixture models

class FixtureModels : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dir = std::getenv("TARQ_FIXTURE_DIR");
        const char* capi = std::getenv("TARQ_ONNXRUNTIME_CAPI");
        if (dir == nullptr || *dir == '\0' || capi == nullptr || *capi == '\0') {
            GTEST_SKIP() << "TARQ_FIXTURE_DIR or TARQ_ONNXRUNTIME_CAPI is not set";
        }
        tarq::init_runtime_api(tarq::runtime_library_in(capi));
        dir_ = dir;
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

// A crop whose green channel is `green` everywhere (what the fixture
// classifiers score) and whose top-left red pixel marks its orientation.
cv::Mat marked_crop(int cols, int rows, int green) {
    cv::Mat crop = uniform_crop(cols, rows, 0, green, 0);
    crop.at<cv::Vec3b>(0, 0)[0] = 255;
    return crop;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

using AngleClassifierTest = FixtureModels;

TEST_F(AngleClassifierTest, TurnsOnlyConfidentUpsideDownCrops) {
    // classifier_green.onnx: "180" logit 8 (G - 1), G the crop's green in [0, 2].
    AngleClassifier classifier(path("classifier_green.onnx"));
    EXPECT_EQ(classifier.rotate_threshold, 0.98f);
    struct Case {
        int cols, rows, green;
        std::string label;
        bool turned;
    };
    const std::vector<Case> cases = {
        {90, 30, 255, "180", true},   // p 0.99966
        {20, 40, 200, "180", true},   // p 0.9895
        {70, 10, 180, "180", false},  // p 0.964
        {50, 50, 128, "180", false},  // p 0.508
        {33, 11, 60, "0", false},     // "0" with 0.986: never turned
    };
    std::vector<cv::Mat> crops, originals;
    for (const Case& c : cases) {
        crops.push_back(marked_crop(c.cols, c.rows, c.green));
        originals.push_back(crops.back().clone());
    }
    const std::vector<AngleResult> results = classifier.classify(crops);
    ASSERT_EQ(results.size(), cases.size());
    ASSERT_EQ(crops.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const double logit = 8.0 * (2.0 * c.green / 255.0 - 1.0);
        const double p1 = 1.0 / (1.0 + std::exp(-logit));
        EXPECT_EQ(results[i].label, c.label) << "crop " << i;
        EXPECT_NEAR(results[i].score, c.label == "180" ? p1 : 1.0 - p1, 1e-5) << "crop " << i;
        cv::Mat expected = originals[i].clone();
        if (c.turned) cv::rotate(expected, expected, cv::ROTATE_180);
        EXPECT_TRUE(same_pixels(crops[i], expected)) << "crop " << i << (c.turned ? " not turned" : " turned");
        EXPECT_EQ(crops[i].at<cv::Vec3b>(c.turned ? c.rows - 1 : 0, c.turned ? c.cols - 1 : 0)[0], 255);
    }

    std::vector<cv::Mat> none;
    EXPECT_TRUE(classifier.classify(none).empty());
}

TEST_F(AngleClassifierTest, ThirteenCropsGoInBatchesOfSixSixOneResultsInInputOrder) {
    // classifier_batch.onnx: "180" logit = batch size + G / 4.
    AngleClassifier classifier(path("classifier_batch.onnx"));
    const std::vector<int> cols = {35, 12, 80, 5, 61, 20, 44, 9, 100, 27, 70, 15, 52};  // rows 10
    std::vector<cv::Mat> crops;
    for (size_t i = 0; i < cols.size(); ++i) crops.push_back(uniform_crop(cols[i], 10, 0, 10 + 18 * static_cast<int>(i), 0));
    const std::vector<AngleResult> results = classifier.classify(crops);
    ASSERT_EQ(results.size(), cols.size());
    for (size_t i = 0; i < cols.size(); ++i) {
        ASSERT_EQ(results[i].label, "180") << "crop " << i;
        const double p = results[i].score;
        const double logit = std::log(p / (1.0 - p));
        const double batch = cols[i] == 100 ? 1.0 : 6.0;  // the widest crop is left alone in the last batch
        const double green = 2.0 * (10 + 18 * static_cast<int>(i)) / 255.0;
        EXPECT_NEAR(logit, batch + green / 4.0, 0.01) << "crop " << i << " (ratio " << cols[i] / 10.0 << ")";
    }
}

TEST_F(AngleClassifierTest, ProbabilityEqualToThresholdDoesNotTurn) {
    // classifier_threshold.onnx: black green gives p1 == 0.98f exactly, any
    // green lifts it a few millionths above.
    AngleClassifier classifier(path("classifier_threshold.onnx"));
    std::vector<cv::Mat> crops = {marked_crop(40, 20, 0), marked_crop(40, 20, 255)};
    const std::vector<cv::Mat> originals = {crops[0].clone(), crops[1].clone()};
    const std::vector<AngleResult> results = classifier.classify(crops);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].label, "180");
    ASSERT_EQ(results[0].score, 0.98f) << "the fixture logit no longer lands on the threshold";
    EXPECT_TRUE(same_pixels(crops[0], originals[0]));
    EXPECT_EQ(results[1].label, "180");
    EXPECT_GT(results[1].score, 0.98f);
    EXPECT_LT(results[1].score, 0.9801f);
    EXPECT_FALSE(same_pixels(crops[1], originals[1]));
}

TEST_F(AngleClassifierTest, OutputWithFewerThanTwoScoresPerCropIsRefused) {
    AngleClassifier classifier(path("classifier_short.onnx"));
    for (int count : {1, 2, 6}) {
        std::vector<cv::Mat> crops;
        for (int i = 0; i < count; ++i) crops.push_back(marked_crop(30 + i, 10, 255));
        EXPECT_THROW(classifier.classify(crops), std::runtime_error) << count << " crops";
    }
}

// ---------------------------------------------------------------------------

using CtcRecognizerTest = FixtureModels;

// The fixture CTC models spell, per crop: the digit of the batch size, the
// capital letter number round(20 G) (G the crop's green), and the digit
// (W - 320) / 32 of the batch width; each winner's score is 3 + G.
struct CtcCrop {
    int cols, green;
};
const std::vector<CtcCrop> kCtcCrops = {
    // rows 20: ratios 3, 12, 2, 10, 5, 1, 4; green chosen so that round(20 G) is the crop's index
    {60, 0}, {240, 6}, {40, 13}, {200, 19}, {100, 26}, {20, 32}, {80, 38},
};

std::vector<cv::Mat> ctc_crops() {
    std::vector<cv::Mat> crops;
    for (const CtcCrop& c : kCtcCrops) crops.push_back(uniform_crop(c.cols, 20, 0, c.green, 0));
    return crops;
}

float ctc_fixture_probability(int green) {
    const float amplitude = 3.0f + static_cast<float>(green * (1.0 / 255.0)) * 2.0f;
    float sum = 0.0f;
    for (int k = 0; k < 97; ++k) sum += k == 0 ? 1.0f : std::exp(-amplitude);
    return 1.0f / sum;
}

TEST_F(CtcRecognizerTest, SevenCropsInTwoBatchesEachAsWideAsItsWidestCrop) {
    CtcRecognizer recognizer(path("ctc_dynamic.onnx"));
    EXPECT_TRUE(recognizer.dynamic_width());
    const CtcOutput out = recognizer.recognize(ctc_crops());
    ASSERT_EQ(out.texts.size(), kCtcCrops.size());
    ASSERT_EQ(out.char_probs.size(), kCtcCrops.size());
    for (size_t i = 0; i < kCtcCrops.size(); ++i) {
        // Ratios 1-5 fill 5 x 320 columns; with ratio 10 six would take 6 x
        // 480, over the bound, so ratios 10 and 12 go together at W 576.
        const bool wide = kCtcCrops[i].cols >= 200;
        std::string expected = wide ? "2" : "5";
        expected += static_cast<char>('A' + i);
        expected += wide ? "8" : "0";
        EXPECT_EQ(out.texts[i], expected) << "crop " << i;
        ASSERT_EQ(out.char_probs[i].size(), 3u) << "crop " << i;
        for (float p : out.char_probs[i]) EXPECT_NEAR(p, ctc_fixture_probability(kCtcCrops[i].green), 1e-5f);
    }

    const CtcOutput empty = recognizer.recognize({});
    EXPECT_TRUE(empty.texts.empty());
    EXPECT_TRUE(empty.char_probs.empty());
}

TEST_F(CtcRecognizerTest, FixedWidthModelGetsEveryBatchAt320) {
    CtcRecognizer recognizer(path("ctc_fixed.onnx"));
    EXPECT_FALSE(recognizer.dynamic_width());
    const CtcOutput out = recognizer.recognize(ctc_crops());
    ASSERT_EQ(out.texts.size(), kCtcCrops.size());
    for (size_t i = 0; i < kCtcCrops.size(); ++i) {
        std::string expected = kCtcCrops[i].cols == 240 ? "1" : "6";
        expected += static_cast<char>('A' + i);
        expected += "0";
        EXPECT_EQ(out.texts[i], expected) << "crop " << i;
    }
}

// The CTC model at `model` with an order-1 character model of `ngrams`
// ("<count>\t<character>" lines), written to a file that the recogniser
// reads as it opens and that is then removed.
std::unique_ptr<CtcRecognizer> with_char_model(const std::string& model, const std::string& ngrams) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("tarq-lm-" + std::to_string(static_cast<long>(::getpid())) + ".txt");
    std::ofstream(file) << "tarq-char-lm 1\norder 1\n" << ngrams;
    auto recognizer = std::make_unique<CtcRecognizer>(model, tarq::RuntimeSettings(), "", file.string());
    std::filesystem::remove(file);
    return recognizer;
}

TEST_F(CtcRecognizerTest, PairsAreReadAsTheSurerCropOfEachSpellsAndSayWhichServed) {
    const auto model = with_char_model(path("ctc_dynamic.onnx"), "3\tA\n3\tG\n3\t4\n3\t0\n");
    CtcRecognizer& recognizer = *model;
    ASSERT_TRUE(recognizer.has_char_model());
    // Each crop spells the digit of its batch's size, the letter of round(20 G)
    // and "0". Green 38 spells G, read surer than green 0's A.
    const std::vector<cv::Mat> first = {uniform_crop(60, 20, 0, 0, 0), uniform_crop(60, 20, 0, 38, 0)};
    const std::vector<cv::Mat> second = {uniform_crop(60, 20, 0, 38, 0), uniform_crop(60, 20, 0, 0, 0)};
    std::vector<bool> from_second;
    const CtcOutput out = recognizer.recognize_pairs(first, second, tarq::CtcBeamSettings(), from_second);
    ASSERT_EQ(out.texts.size(), 2u);
    EXPECT_EQ(out.texts[0].substr(1), "G0");
    EXPECT_EQ(out.texts[1].substr(1), "G0");
    EXPECT_EQ(from_second, (std::vector<bool>{true, false}));
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(out.char_probs[i].size(), 3u) << i;
        ASSERT_EQ(out.char_runs[i].size(), 3u) << i;
        for (float p : out.char_probs[i]) EXPECT_NEAR(p, ctc_fixture_probability(38), 1e-4f) << i;
        EXPECT_GT(out.columns_per_step[i], 0.0f) << i;
    }
    // Forty lines, crossing the count read at a time: each still gets its own two crops.
    std::vector<cv::Mat> many_first, many_second;
    for (int i = 0; i < 40; ++i) {
        many_first.push_back(i % 2 ? first[1] : first[0]);
        many_second.push_back(i % 2 ? second[1] : second[0]);
    }
    const CtcOutput many = recognizer.recognize_pairs(many_first, many_second, tarq::CtcBeamSettings(), from_second);
    ASSERT_EQ(many.texts.size(), 40u);
    ASSERT_EQ(from_second.size(), 40u);
    for (size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(many.texts[i].substr(1), "G0") << i;
        EXPECT_EQ(from_second[i], i % 2 == 0) << i;
    }
    EXPECT_TRUE(recognizer.recognize_pairs({}, {}, tarq::CtcBeamSettings(), from_second).texts.empty());
    EXPECT_THROW(recognizer.recognize_pairs(first, {second[0]}, tarq::CtcBeamSettings(), from_second),
                 std::invalid_argument);
    CtcRecognizer without_model(path("ctc_dynamic.onnx"));
    EXPECT_THROW(without_model.recognize_pairs(first, second, tarq::CtcBeamSettings(), from_second), std::logic_error);
}

TEST_F(CtcRecognizerTest, ClosingMarksAreReadAfterTheLastCharacters) {
    const auto model = with_char_model(path("ctc_dynamic.onnx"), "3\tG\n3\t1\n3\t0\n");
    CtcRecognizer& recognizer = *model;
    // A crop alone spells "1G0": "0" closes "1G" as a mark would, "." nothing.
    const std::vector<cv::Mat> ends = {uniform_crop(60, 20, 0, 38, 0)};
    const tarq::CtcBeamSettings beam;
    const CtcOutput closed = recognizer.closing_marks(ends, {"1G"}, {"1G"}, ".0", beam);
    ASSERT_EQ(closed.texts, std::vector<std::string>{"0"});
    ASSERT_EQ(closed.char_probs[0].size(), 1u);
    EXPECT_NEAR(closed.char_probs[0][0], ctc_fixture_probability(38), 1e-4f);
    ASSERT_EQ(closed.char_runs[0].size(), 1u);
    EXPECT_GE(closed.char_runs[0][0].first_step, 0);
    EXPECT_GT(closed.columns_per_step[0], 0.0f);
    const CtcOutput open = recognizer.closing_marks(ends, {"1G"}, {"1G"}, ".", beam);
    EXPECT_EQ(open.texts, std::vector<std::string>{""});
    EXPECT_TRUE(open.char_probs[0].empty());
    // The whole reading leaves no room for a mark; a last part the charset lacks is no reading.
    EXPECT_EQ(recognizer.closing_marks(ends, {"1G0"}, {"1G0"}, "0", beam).texts, std::vector<std::string>{""});
    EXPECT_EQ(recognizer.closing_marks(ends, {"1\x01"}, {"1\x01"}, "0", beam).texts, std::vector<std::string>{""});
    EXPECT_TRUE(recognizer.closing_marks({}, {}, {}, ".", beam).texts.empty());
    EXPECT_THROW(recognizer.closing_marks(ends, {}, {"1G"}, ".", beam), std::invalid_argument);
    CtcRecognizer without_model(path("ctc_dynamic.onnx"));
    EXPECT_THROW(without_model.closing_marks(ends, {"1G"}, {"1G"}, ".", beam), std::logic_error);
}

TEST_F(CtcRecognizerTest, OutputThatIsNotStepsTimes97IsRefused) {
    for (const char* model : {"ctc_96_classes.onnx", "ctc_flat.onnx"}) {
        CtcRecognizer recognizer(path(model));
        EXPECT_THROW(recognizer.recognize(ctc_crops()), std::runtime_error) << model;
    }
}

// ---------------------------------------------------------------------------

using Seq2SeqRecognizerTest = FixtureModels;

// Probability of each echoed token: logit 10 against 1203 zeros.
float echo_probability() {
    const float e = std::exp(10.0f - 10.0f);
    float sum = 0.0f;
    for (int j = 0; j < 1204; ++j) sum += j == 0 ? e : std::exp(0.0f - 10.0f);
    return e / sum;
}

TEST_F(Seq2SeqRecognizerTest, EncoderSeesEachPreprocessedCropInOrder) {
    // encoder.onnx: memory = plane means and width; decoder_echo.onnx: tokens
    // 100 + 100 m0, 300 + 100 m1, 500 + 100 m2, 600 + W, end. Entry id k reads "[k]".
    Seq2SeqRecognizer recognizer(path("encoder.onnx"), path("decoder_echo.onnx"), path("vocab.json"));
    const std::vector<cv::Mat> crops = {
        uniform_crop(100, 32, 255, 0, 0),      // pure red lands in plane 2
        uniform_crop(63, 20, 0, 0, 255),       // width 100
        uniform_crop(2000, 32, 153, 102, 51),  // width capped at 512
    };
    const Seq2SeqOutput out = recognizer.recognize(crops);
    const std::vector<std::string> expected = {
        "[100][300][600][700]",
        "[200][300][500][700]",
        "[120][340][560][1112]",
    };
    ASSERT_EQ(out.texts.size(), crops.size());
    ASSERT_EQ(out.confidences.size(), crops.size());
    for (size_t i = 0; i < crops.size(); ++i) {
        EXPECT_EQ(out.texts[i], expected[i]) << "crop " << i;
        EXPECT_NEAR(out.confidences[i], echo_probability(), 1e-5f) << "crop " << i;
    }

    const Seq2SeqOutput empty = recognizer.recognize({});
    EXPECT_TRUE(empty.texts.empty());
    EXPECT_TRUE(empty.confidences.empty());
}

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

TEST_F(Seq2SeqRecognizerTest, ScriptedDecodersGiveTextAndMeanOrdinaryProbability) {
    // Each decoder answers a prefix of T tokens with a fixed logit row chosen
    // by T; the probabilities named are those of the softmax of that row.
    struct Case {
        std::string decoder, text;
        float confidence;
    };
    const std::vector<Case> cases = {
        {"decoder_end_first.onnx", "", 0.0f},
        {"decoder_script_1TV.onnx", "[10][11]", 0.8f},  // 10 (0.9), 11 (0.7), end (0.99)
        {"decoder_script_T1V.onnx", "[10][11]", 0.8f},  // same script, output [T, 1, V]
        {"decoder_memory_first.onnx", "[10][11]", 0.8f},  // inputs declared "memory", "tgt_inp": fed by name
        // 10 tied with 13 (0.45 each), then 0, 1, 3 (skipped), 11 (0.7), end
        {"decoder_specials.onnx", "[10][11]", (0.45f + 0.7f) / 2.0f},
        // 10 (0.9) forever: 129 runs, 130 tokens with the start token
        {"decoder_never_ends.onnx", repeated("[10]", 129), 0.9f},
    };
    const std::vector<cv::Mat> crop = {uniform_crop(100, 32, 90, 90, 90)};
    for (const Case& c : cases) {
        Seq2SeqRecognizer recognizer(path("encoder.onnx"), path(c.decoder), path("vocab.json"));
        const Seq2SeqOutput out = recognizer.recognize(crop);
        ASSERT_EQ(out.texts.size(), 1u);
        ASSERT_EQ(out.confidences.size(), 1u);
        EXPECT_EQ(out.texts[0], c.text) << c.decoder;
        EXPECT_NEAR(out.confidences[0], c.confidence, 1e-5f) << c.decoder;
    }
}

TEST_F(Seq2SeqRecognizerTest, DecoderOutputTooSmallToHoldTheLastStepIsRefused) {
    // [T, V]; [1, T, 0]; [1, 1, V] which is too short from the second step on.
    for (const char* decoder : {"decoder_2d.onnx", "decoder_no_vocab.onnx", "decoder_newest_row.onnx"}) {
        Seq2SeqRecognizer recognizer(path("encoder.onnx"), path(decoder), path("vocab.json"));
        EXPECT_THROW(recognizer.recognize({uniform_crop(100, 32, 90, 90, 90)}), std::runtime_error) << decoder;
    }
}

TEST_F(Seq2SeqRecognizerTest, DecoderIsAlwaysFedUnderTgtInpAndMemory) {
    // Its inputs are "tokens_in" and "encoder_state": the runtime rejects the run.
    Seq2SeqRecognizer recognizer(path("encoder.onnx"), path("decoder_renamed.onnx"), path("vocab.json"));
    EXPECT_THROW(recognizer.recognize({uniform_crop(100, 32, 90, 90, 90)}), Ort::Exception);
}

TEST_F(Seq2SeqRecognizerTest, MissingVocabularyFailsConstruction) {
    const std::string vocab = path("no_such_dir/vocab.json");
    try {
        Seq2SeqRecognizer recognizer(path("encoder.onnx"), path("decoder_echo.onnx"), vocab);
        FAIL() << "constructed without a vocabulary";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open vocab file: " + vocab);
    }
}

}  // namespace

TEST(GreedyPick, HighestProbabilityLowestIdAmongEqualsAndItsProbability) {
    struct Case {
        std::vector<float> scores;
        size_t token;
    };
    const std::vector<Case> cases = {
        {{0.0f, 2.0f, 1.0f}, 1},
        {{3.0f, 3.0f, 1.0f}, 0},          // a tie goes to the lower id
        {{-5.0f, 1.0f, 1.0f, 0.5f}, 1},
        {{7.0f}, 0},
        {{0.0f, 1e-8f, -1.0f}, 0},  // scores a hair apart share one probability: the lower id wins
    };
    std::vector<float> scratch;
    for (const Case& c : cases) {
        const tarq::GreedyPick pick = tarq::greedy_pick(c.scores.data(), c.scores.size(), scratch);
        EXPECT_EQ(pick.token, c.token);
        double sum = 0.0;
        for (float s : c.scores) sum += std::exp(static_cast<double>(s) - c.scores[c.token]);
        EXPECT_NEAR(pick.probability, 1.0 / sum, 1e-6);
        EXPECT_EQ(scratch.size(), c.scores.size());
    }
}
