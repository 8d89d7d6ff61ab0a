#pragma once

// Shell completion: the words that may follow a partial vlbctl command line, taken from the
// tables the parser and the help use. The bash completion script asks `vlbctl __complete`.

#include <string>
#include <vector>

namespace vlbodvar::ctl {

// The hidden command the completion script runs: `vlbctl __complete WORD... CURRENT`.
inline constexpr const char* kCompleteCommand = "__complete";

// The candidates for `current` after the words `before` (the arguments before it, without the
// program name), those that begin with `current`, in table order.
std::vector<std::string> CompletionCandidates(const std::vector<std::string>& before,
                                              const std::string& current);

}  // namespace vlbodvar::ctl
