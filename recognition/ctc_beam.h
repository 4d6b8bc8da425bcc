// CTC prefix beam search under a character language model: the reading of a
// line whose characters are sure stays the greedy one, and where the
// recogniser is torn between letters the model of English text decides.
#pragma once

#include "recognition/char_lm.h"

#include <string>
#include <string_view>
#include <vector>

namespace tarq {

// The beam and the bonus were chosen together on bench/accuracy.py's English
// line sets (tight, small, colour, degraded) over four drawings, and checked
// on two more: against a beam of 10 and a bonus of 1, 565 -> 508 character
// errors on the six drawings' degraded lines, 70 lines read better and 9
// worse over all four sets. A beam of 10 drops, early in a blurred line,
// readings the model would have ranked first by its end; beyond 30 nothing
// more is found. At a beam of 30, the four drawings' degraded lines make 386,
// 383, 370, 373 and 380 errors at bonuses of 1.0, 1.2, 1.4, 1.5 and 1.6.
struct CtcBeamSettings {
    int beam = 30;             // prefixes kept after each step
    float lm_weight = 0.3f;    // the language model's log-probabilities count this much
    float char_bonus = 1.4f;   // added per character, against the model's bias for short readings
    float least_log = -8.0f;   // classes less likely than this at a step are not followed (natural log)
    int readings = 5;          // readings of each crop weighed when several crops of a line are read together
};

// The class indices (no blanks) of the best reading of `steps` rows of
// `classes` raw scores each (row-major), class 0 the blank: prefixes scored
// by their CTC log-probability plus lm_weight times the log-probability of
// their text under `lm` plus char_bonus per character. Classes whose
// `charset` texts are the same character (the two spaces) count as one
// class, the first of them. `charset` holds a text per class, one character
// each but for the blank; a class of any other text is never followed.
// No steps: no labels.
std::vector<int> ctc_beam_search(const float* scores, int steps, int classes, const std::vector<std::string>& charset,
                                 const CharLanguageModel& lm, const CtcBeamSettings& settings);

// The `count` best readings (at least one) by the same scores, best first,
// each a different text; ctc_beam_search's is the first. No steps: one, of
// no labels.
std::vector<std::vector<int>> ctc_beam_readings(const float* scores, int steps, int classes,
                                                const std::vector<std::string>& charset, const CharLanguageModel& lm,
                                                const CtcBeamSettings& settings, size_t count);

// One crop's output for ctc_best_supported: `steps` rows of `classes`
// natural-log probabilities (row-major), as ctc_view_log_probs makes them.
// Not owned.
struct CtcView {
    const float* log_probs = nullptr;
    int steps = 0;
};

// `steps` rows of raw scores as log-softmax rows in which the classes of one
// character are summed into the first of them, as ctc_beam_search follows
// them (the others -infinity).
std::vector<float> ctc_view_log_probs(const float* scores, int steps, int classes,
                                      const std::vector<std::string>& charset);

// The index of the reading (class indices, no blanks) best supported by
// several crops of one line: the mean over `views` of its CTC
// log-likelihood, plus lm_weight times its text's log-probability under `lm`,
// plus char_bonus per character. That is the score ctc_beam_search ranks the
// readings of one crop by; crops of a line cut differently are torn between
// different letters, and a letter they all hold beats one only some do. A
// reading some view has too few steps for scores -infinity. The first of
// equal scores; 0 for no readings.
size_t ctc_best_supported(const std::vector<CtcView>& views, int classes, const std::vector<std::string>& charset,
                          const std::vector<std::vector<int>>& readings, const CharLanguageModel& lm,
                          const CtcBeamSettings& settings);

// The mark of `marks` that closes a reading, if one does, judged on `end`:
// the steps of a crop of the reading's last characters, `last` (class
// indices, not empty), and of the paper past them, as ctc_view_log_probs
// makes them. A faint full stop or comma is often lost on a crop that ends
// at it or short of it. A mark scores what it adds to the CTC log-likelihood
// of `last` on `end`, plus lm_weight times its log-probability after `text`
// (the whole reading) under `lm`, plus char_bonus: the terms ctc_beam_search
// weighs a character by. The best mark scoring above 0 is chosen, the first
// of equal scores; '\0' when none does or `end` has too few steps for
// `last`. A mark that is no class of `charset` is never chosen.
char ctc_closing_mark(const CtcView& end, int classes, const std::vector<std::string>& charset,
                      const std::vector<int>& last, std::string_view text, std::string_view marks,
                      const CharLanguageModel& lm, const CtcBeamSettings& settings);

}  // namespace tarq
