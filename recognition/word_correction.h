// Unsure English words read again against a word list: a listed word near
// the reading replaces it when the recogniser's own scores find it about as
// likely. Blurred print loses single letters ("flloing", "commaud") whose
// scores still hold the right one a little below the winner; print read
// surely, and words that are no plain word (codes, paths, names in
// mixed case), are left as read.
#pragma once

#include "recognition/ctc_recognizer.h"
#include "recognition/word_list.h"

#include <string>
#include <vector>

namespace tarq {

struct WordCorrection {
    // Words are cut at spaces and hyphens. A word is looked at when it is
    // letters only, with at most marks (quotes, brackets, punctuation; no
    // digits) before and after them, has at least min_letters letters, is
    // not in the list in lower case (unless it is recased, below), and one
    // of its steps (its characters' and the blanks around them) was read
    // with a probability below unsure_below.
    int min_letters = 3;
    float unsure_below = 0.95f;
    // Candidates are the listed words within max_edits edits of its letters
    // (one edit for words of fewer than five; for words of fewer than
    // any_length_from, only words of their own length: a letter dropped or
    // added makes most short words another word, "ser" -> "er"), written in
    // the word's case (lower, capitalised or upper). A word in mixed case is
    // left as read, but for capitals among small letters that have the
    // capitals' shape (c, o, s, u, v, w, x, z): it is taken for an
    // upper-case word, and itself in capitals is a candidate at no edits
    // ("ocR" -> "OCR"). The best candidate by CTC log-likelihood less
    // edit_cost per edit replaces the reading when that is above the
    // reading's own log-likelihood less margin (natural logs).
    int any_length_from = 4;
    int max_edits = 2;
    float edit_cost = 1.0f;
    float margin = 6.0f;
};

// The class of `c` under `charset` (indices below `classes`): the first
// that reads as it, the one readings hold where a character has two (the
// space). 0 when none does.
int ctc_class_of(char c, const std::vector<std::string>& charset, int classes);

// log(exp(a) + exp(b)), either of them -infinity for no probability.
double log_add(double a, double b);

// `rows` rows of `classes` raw scores (row-major) as natural-log
// probabilities (log-softmax of each row), into `out` of the same size.
void log_softmax_rows(const float* scores, int rows, int classes, float* out);

// log P(labels | steps) under CTC: `log_probs` holds `steps` rows of
// `classes` log-probabilities (row-major), labels are class indices (not the
// blank, 0). -infinity when the steps are too few for the labels; 0 for no
// labels and no steps.
double ctc_log_likelihood(const float* log_probs, int steps, int classes, const std::vector<int>& labels);

// The most likely CTC path of `labels` (not empty) over the steps: per label
// the run of steps it takes and its highest probability over them. False,
// with `runs` and `probs` untouched, when the steps are too few.
bool ctc_align(const float* log_probs, int steps, int classes, const std::vector<int>& labels,
               std::vector<CtcRun>& runs, std::vector<float>& probs);

// Corrects the words of a greedy reading of `steps` rows of raw scores
// (`text`, `probs` and `runs` as ctc_decode made them, one entry per
// character of `text`) under `settings`. A word is scored over the steps
// between the characters around it; a replaced word's characters get their
// runs and probabilities from its most likely path there.
void correct_words(const float* scores, int steps, int classes, const std::vector<std::string>& charset,
                   const WordList& words, const WordCorrection& settings, std::string& text,
                   std::vector<float>& probs, std::vector<CtcRun>& runs);

}  // namespace tarq
