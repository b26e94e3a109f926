// A fresh library on the memory display for each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "screen.h"

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vid_memory_select();
    scr_test_reset();
  }
  void TearDown() override { scr_test_reset(); }
  // Start the library on the given adapter kind, keeping the display.
  void start(int adapter = 1) {
    vid_memory_set_adapter(adapter);
    scr_init(1);
  }
  static std::string image_text(int row, int col, int len) {
    std::string s;
    for (int c = col; c < col + len; c++) s += static_cast<char>(scr_image[row * SCR_COLS + c].ch);
    return s;
  }
  static std::string buffer_text(int w, int row) {
    const WindowRecord& win = win_table[w];
    std::string s;
    for (int c = 0; c < win.buf_cols; c++)
      s += static_cast<char>(win.buffer[row * win.buf_cols + c].ch);
    return s;
  }
  static std::string display_text(int row, int col, int len) {
    return vid_memory_row_text(row).substr(col, len);
  }
  static bool display_matches_image() {
    const Cell* d = vid_memory_cells();
    for (int k = 0; k < SCR_CELLS; k++)
      if (d[k].ch != scr_image[k].ch || d[k].attr != scr_image[k].attr) return false;
    return true;
  }
  // Puts a recognisable pattern on the display, as if left by the shell.
  static void paint_display() {
    for (int r = 0; r < SCR_ROWS; r++) {
      Cell row[SCR_COLS];
      for (int c = 0; c < SCR_COLS; c++)
        row[c] = Cell{static_cast<uint8_t>('a' + (r + c) % 26), static_cast<uint8_t>(r % 8)};
      vid_write(r, 0, row, SCR_COLS);
    }
  }
};
