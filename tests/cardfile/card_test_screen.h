// Reading the card window's cells off the memory display, in the window's
// inner coordinates (the card window's inside starts at screen row 4, column 11).
#pragma once

#include "screen.h"

#include <string>

namespace card_test {

constexpr int INNER_TOP = 4;
constexpr int INNER_LEFT = 11;

inline std::string text_at(int row, int col, int len) {
  return vid_memory_row_text(INNER_TOP + row).substr(INNER_LEFT + col, len);
}

inline int attr_at(int row, int col) {
  return vid_memory_cell(INNER_TOP + row, INNER_LEFT + col).attr;
}

inline int char_at(int row, int col) {
  return vid_memory_cell(INNER_TOP + row, INNER_LEFT + col).ch;
}

// Every cell of a run carries the attribute.
inline bool run_has_attr(int row, int col, int len, int attr) {
  for (int i = 0; i < len; ++i)
    if (attr_at(row, col + i) != attr) return false;
  return true;
}

}  // namespace card_test
