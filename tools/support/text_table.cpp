/*
 * Rows and rules are held in order while the column widths grow row by row, then written out once
 * the sample is reached or finish is called; after that each line goes out as it arrives, with the
 * widths frozen.
 */
#include "tools/support/text_table.hpp"

#include <algorithm>

namespace svt {

// Counts every byte that is not a 10xxxxxx continuation byte: "é" is two bytes but one column.
std::size_t display_width(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;  // every byte but a continuation
  return n;
}

void text_table::row(std::vector<cell> cells, std::string& out) {
  held line{std::move(cells), false};
  if (fixed_) {
    write(line, out);
    return;
  }
  if (widths_.size() < line.cells.size()) widths_.resize(line.cells.size(), 0);
  for (std::size_t c = 0; c < line.cells.size(); ++c)
    widths_[c] = std::max(widths_[c], display_width(line.cells[c].text));
  held_.push_back(std::move(line));
  // seen_ counts rows only, so rules never bring the fix forward; with the default SIZE_MAX only
  // finish fixes the widths.
  if (++seen_ >= sample_) fix(out);
}

void text_table::rule(std::string& out) {
  held line{{}, true};
  if (fixed_) {
    write(line, out);
  } else {
    held_.push_back(std::move(line));
  }
}

void text_table::finish(std::string& out) {
  if (!fixed_) fix(out);
}

void text_table::fix(std::string& out) {
  fixed_ = true;
  for (const held& line : held_) write(line, out);
  held_.clear();
}

void text_table::write(const held& line, std::string& out) const {
  if (line.rule) {
    for (std::size_t c = 0; c < widths_.size(); ++c) {
      if (c) out += "  ";
      out.append(widths_[c], '-');
    }
    out += '\n';
    return;
  }
  const std::vector<cell>& cells = line.cells;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const std::size_t width = display_width(cells[c].text);
    // Padding is never negative: a cell wider than its column, or past the last measured column,
    // gets none.
    const std::size_t column = c < widths_.size() ? widths_[c] : 0;  // a row longer than the sample's
    const std::size_t pad = column > width ? column - width : 0;
    if (c) out += "  ";
    if (cells[c].how == align::right) out.append(pad, ' ');
    out += cells[c].text;
    if (cells[c].how == align::left && c + 1 < cells.size()) out.append(pad, ' ');
  }
  out += '\n';
}

}  // namespace svt
