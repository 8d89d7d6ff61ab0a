#pragma once

// "Did you mean" for a mistyped word: the known word it most likely stands for.

#include <string>
#include <vector>

namespace vlbodvar::ctl {

// The candidate closest to `word` (at most two edits, a swap of neighbours counting as one, or
// the only candidate that `word` begins), or empty when none is close.
std::string ClosestWord(const std::string& word, const std::vector<std::string>& candidates);

// " (did you mean \"x\"?)" for the closest candidate, or empty.
std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace vlbodvar::ctl
