// Helpers shared by the form entry's files: ending keys, picture classes and
// the default picture used for fields declared without one.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "screen.h"

namespace form_detail {

// Keys that end the edit of a field in both editors.
inline bool ends_edit(int key) {
  switch (key) {
    case KC_ENTER:
    case KC_ESC:
    case KC_CTRL_X:
    case KC_HOME:
    case KC_UP:
    case KC_PGUP:
    case KC_END:
    case KC_DOWN:
    case KC_PGDN:
      return true;
    default:
      return false;
  }
}

inline bool is_numeric_picture(const char* picture) { return std::strchr(picture, '#') != nullptr; }

// Positions of a text picture that the user can type into.
// Characters a text field can hold: ASCII from the blank up and the code
// page's letters and symbols; 255, the no-break space, is left out.
inline bool is_text_key(int k) { return k >= 32 && k <= 254; }

inline bool is_input_char(char p) {
  return p == 'X' || p == 'x' || p == 'A' || p == 'a' || p == '9' || p == '#';
}

// Digit positions of a numeric picture.
inline bool is_digit_slot(char p) { return p == '#' || p == '-' || p == '$' || p == '*'; }

inline bool is_sign(char c) { return c == '-' || c == '+'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using PictureBuffer = std::unique_ptr<char, FreeDeleter>;

// An all-"x" picture over value's length, for a field declared without one.
// Ends the program through terminal_error when no memory is left.
PictureBuffer default_picture(const char* value);

}  // namespace form_detail
