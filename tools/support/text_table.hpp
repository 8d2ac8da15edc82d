// Aligned text tables for the terminal (stats, query): one rule for how wide
// a cell is and how a row is laid out.
//
// Width: the number of UTF-8 code points. Cells are expected to be display-
// safe already (append_display_safe): no control bytes, no malformed UTF-8.
// Wide (East Asian) and zero-width characters count as one column each.
//
// Layout: columns are separated by two blanks; a right-aligned cell is
// padded before its text, a left-aligned one after it, except in the last
// column, so that no line ends in blanks. Columns are as wide as their widest
// cell among the first `sample` rows; rows after that keep those widths (a
// wider cell pushes the rest of its line to the right), so that a long result
// streams out without being held whole.
//
// Owns:       the rows held until the widths are fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace svt {

// Columns `text` takes on a terminal, by the table's rule.
std::size_t display_width(std::string_view text);

class text_table {
 public:
  enum class align : uint8_t { left, right };
  struct cell {
    std::string text;
    align how = align::left;
  };

  // `sample`: rows (rules not counted) that decide the column widths.
  explicit text_table(std::size_t sample = SIZE_MAX) : sample_(sample) {}
  // Widths measured by the caller over every cell ahead: each row goes out
  // as it comes and none is held.
  explicit text_table(std::vector<std::size_t> widths)
      : sample_(0), fixed_(true), widths_(std::move(widths)) {}

  // Appends a row to `out`, or holds it while the widths are not fixed.
  void row(std::vector<cell> cells, std::string& out);
  // A line of '-' as wide as each column, under the rows before it.
  void rule(std::string& out);
  // Writes whatever is held. Rows added afterwards keep the widths.
  void finish(std::string& out);

 private:
  struct held {
    std::vector<cell> cells;
    bool rule;
  };
  void fix(std::string& out);
  void write(const held& line, std::string& out) const;

  std::size_t sample_, seen_ = 0;
  bool fixed_ = false;
  std::vector<std::size_t> widths_;
  std::vector<held> held_;
};

}  // namespace svt
