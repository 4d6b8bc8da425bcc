// CTC prefix beam search under a character language model: the reading of a
// line whose characters are sure stays the greedy one, and where the
// recogniser is torn between letters the model of English text decides.
#pragma once

#include "recognition/char_lm.h"

#include <string>
#include <vector>

namespace tarq {

struct CtcBeamSettings {
    int beam = 10;             // prefixes kept after each step
    float lm_weight = 0.3f;    // the language model's log-probabilities count this much
    float char_bonus = 1.0f;   // added per character, against the model's bias for short readings
    float least_log = -8.0f;   // classes less likely than this at a step are not followed (natural log)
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

}  // namespace tarq
