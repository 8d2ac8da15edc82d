/*
 * Suggests corrections for a mistyped word. nearest_words() takes its bound from slip_limit(),
 * scores each candidate with edit_distance() under that bound and falls back to prefix matches;
 * did_you_mean() then turns the result into a message suffix.
 */
#include "tools/support/nearest.hpp"

#include <algorithm>

namespace svt {

std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit) {
  const std::size_t longer = std::max(a.size(), b.size()), shorter = std::min(a.size(), b.size());
  // Each insertion or deletion costs 1, so a length gap above the limit already exceeds it.
  if (longer - shorter > limit) return limit + 1;
  // Three rows of the table: two back for the swap of neighbours.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    std::size_t row_min = current[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      std::size_t d = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      // A swap of neighbours, as in "dupm" against "dump", reaches back two rows to before[j - 2].
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d = std::min(d, before[j - 2] + 1);
      current[j] = d;
      row_min = std::min(row_min, d);
    }
    if (row_min > limit) return limit + 1;  // every later row is at least this
    std::swap(before, previous);
    std::swap(previous, current);
  }
  // After the last swap, the final row sits in previous.
  return std::min(previous[b.size()], limit + 1);
}

std::size_t slip_limit(std::string_view typed) {
  // Four characters or fewer allow 1; longer words allow a quarter of their length, but at least
  // 2, so 8 characters give 2 and 12 give 3.
  return typed.size() <= 4 ? 1 : std::max<std::size_t>(2, typed.size() / 4);
}

std::vector<std::string> nearest_words(std::string_view typed, const std::vector<std::string>& candidates) {
  const std::size_t limit = slip_limit(typed);
  std::size_t best = limit + 1;
  std::vector<std::string> out;
  for (const std::string& word : candidates) {
    if (word == typed) continue;
    const std::size_t d = edit_distance(typed, word, limit);
    // best starts above the limit, so the first candidate within it clears the list, and later
    // ones at the same distance are added.
    if (d < best) {
      best = d;
      out.clear();
    }
    if (d == best && d <= limit) out.push_back(word);
  }
  if (!out.empty() || typed.size() < 2) return out;
  for (const std::string& word : candidates) {
    if (word.size() > typed.size() && word.compare(0, typed.size(), typed) == 0) out.push_back(word);
    if (out.size() == 3) break;
  }
  return out;
}

std::string did_you_mean(const std::vector<std::string>& words) {
  if (words.empty()) return "";
  std::string text = " (did you mean ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) text += i + 1 == words.size() ? " or " : ", ";
    text += "'" + words[i] + "'";
  }
  return text + "?)";
}

}  // namespace svt
