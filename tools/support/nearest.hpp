// "Did you mean": the known words nearest to a mistyped one, for commands,
// options and event names.
//
// Distance is the optimal string alignment distance (insertions, deletions,
// substitutions and swaps of two neighbours each cost 1), so "dupm" is one
// step from "dump".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace svt {

// The distance between `a` and `b`, or `limit` + 1 as soon as it is known to
// be larger than `limit` (bounded work for long names).
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit);

// The largest distance at which `typed` still reads as a slip of a word.
std::size_t slip_limit(std::string_view typed);

// The candidates nearest to `typed` within slip_limit(), in their order; when
// none is that near, those that `typed` begins (at most three). Empty when
// nothing is close.
std::vector<std::string> nearest_words(std::string_view typed, const std::vector<std::string>& candidates);

// " (did you mean 'a'?)", " (did you mean 'a' or 'b'?)"; "" for none. The
// words are quoted as they are: make them display-safe first.
std::string did_you_mean(const std::vector<std::string>& words);

}  // namespace svt
