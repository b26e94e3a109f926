// Shared set-up of the form tests: a fresh memory display and keyboard, an
// empty form, and helpers to read back what the display shows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forms.h"
#include "screen.h"

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scr_test_reset();
    vid_memory_select();
    scr_init(1);
    form_main.count = 0;
    form_insert_mode = 0;
    form_set_message_pos(0, 0);
  }
  void TearDown() override { scr_test_reset(); }
};

// Characters the display shows from (row, col) on.
inline std::string shown(int row, int col, size_t len) {
  return vid_memory_row_text(row).substr(static_cast<size_t>(col), len);
}

inline int cursor_col() {
  int row = 0, col = 0;
  vid_memory_cursor(&row, &col);
  return col;
}
