// The number editor: digits enter at the right of the integer part as on a
// calculator; "." or Del moves on to the decimal places.
#include "forms.h"
#include "form_internal.h"

#include <cstring>

using namespace form_detail;

namespace {

// "Empty" integer part: no character above "0", so no digit 1 to 9 yet.
bool no_significant_digit(const char* part, int len) {
  for (int i = 0; i < len; ++i)
    if (part[i] > '0') return false;
  return true;
}

bool has_sign(const char* part, int len) {
  for (int i = 0; i < len; ++i)
    if (is_sign(part[i])) return true;
  return false;
}

bool holds_digit_or_sign(char c) { return (c >= '1' && c <= '9') || is_sign(c); }

// The integer part moves one position left and c enters at its right end.
void shift_in(char* part, int len, char c) {
  std::memmove(part, part + 1, static_cast<size_t>(len - 1));
  part[len - 1] = c;
}

}  // namespace

int16_t form_show_number(int16_t row, int16_t col, const char* value, const char* picture,
                         int16_t attr) {
  char text[FORM_NUMBER_TEXT];
  const int16_t full = form_format_number(text, value, picture);
  scr_print_at(row, col, text, attr);
  return full;
}

int16_t form_edit_number(int16_t row, int16_t col, char* value, const char* picture, int16_t attr) {
  const int vlen = static_cast<int>(std::strlen(value));
  const int plen = static_cast<int>(std::strlen(picture));
  const char* vdot = std::strchr(value, '.');
  const char* pdot = std::strchr(picture, '.');
  const int ilen = vdot ? static_cast<int>(vdot - value) : vlen;
  const int pd = pdot ? static_cast<int>(pdot - picture) : plen;
  const bool decimal = vdot && pdot;
  const bool is_signed = std::strchr(picture, '-') != nullptr;

  int cursor = pd;
  if (!vdot) {
    cursor = 0;
    for (int i = 0; i < pd; ++i)
      if (picture[i] == '#' || picture[i] == '$' || picture[i] == '*') cursor = i + 1;
  }
  const int cursor_col = cursor > 0 ? col + cursor - 1 : col;

  if (!is_signed) {
    bool removed = false;
    for (int i = 0; i < vlen; ++i)
      if (value[i] == '-') {
        value[i] = ' ';
        removed = true;
      }
    if (removed) form_show_number(row, col, value, picture, attr);
  }

  int16_t full = 0;
  for (;;) {
    scr_goto(row, cursor_col);
    const int key = kbd_getkey();
    if (ends_edit(key)) return static_cast<int16_t>(key);
    bool changed = false;
    const bool empty = no_significant_digit(value, ilen);
    if (key == KC_BACKSPACE) {
      if (ilen > 0) {
        std::memmove(value + 1, value, static_cast<size_t>(ilen - 1));
        value[0] = ' ';
        if (value[ilen - 1] == ' ') value[ilen - 1] = '0';
        changed = true;
      }
    } else if (key == '-' || key == '+') {
      // One sign, in front of the digits: it takes the place of a lone
      // "0" left by Backspace rather than standing behind it.
      if (is_signed && ilen > 0 && empty && !has_sign(value, ilen)) {
        if (value[ilen - 1] == '0')
          value[ilen - 1] = static_cast<char>(key);
        else
          shift_in(value, ilen, static_cast<char>(key));
        changed = true;
      } else {
        scr_beep();
      }
    } else if (key == '0') {
      if (ilen == 0 || empty || holds_digit_or_sign(value[0]) || full) {
        scr_beep();
      } else {
        shift_in(value, ilen, '0');
        changed = true;
      }
    } else if (key >= '1' && key <= '9') {
      if (ilen == 0 || full || holds_digit_or_sign(value[0])) {
        scr_beep();
      } else {
        if (empty && value[ilen - 1] == '0')
          value[ilen - 1] = static_cast<char>(key);
        else
          shift_in(value, ilen, static_cast<char>(key));
        changed = true;
      }
    } else if (key == '.' || key == KC_DEL) {
      if (!decimal) {
        scr_beep();
      } else {
        const int16_t k =
            form_edit_decimals(row, static_cast<int16_t>(col + pd + 1), value + ilen + 1, attr);
        if (k != '.') return k;
      }
    } else {
      scr_beep();
    }
    if (changed) full = form_show_number(row, col, value, picture, attr);
  }
}

int16_t form_edit_decimals(int16_t row, int16_t col, char* decimals, int16_t attr) {
  char* d = decimals;
  const int len = static_cast<int>(std::strlen(d));
  int i = len - 1;
  for (; i >= 0; --i) {
    if (d[i] == ' ')
      d[i] = '0';
    else if (d[i] != '0')
      break;
  }
  if (i < 0) i = 0;

  bool changed = true;
  for (;;) {
    if (changed) scr_print_at(row, col, d, attr);
    changed = false;
    scr_goto(row, col + i);
    const int key = kbd_getkey();
    if (ends_edit(key) || key == '.' || key == KC_DEL) return static_cast<int16_t>(key);
    if (len == 0) continue;
    if (key >= '0' && key <= '9') {
      if (i < len - 1) {
        d[i++] = static_cast<char>(key);
        changed = true;
      } else if (d[i] == '0') {
        d[i] = static_cast<char>(key);
        changed = true;
      }
    } else if (key == KC_BACKSPACE) {
      if (i < len - 1) {
        if (i > 0) --i;
        d[i] = '0';
      } else if (d[i] == '0') {
        if (i > 0) d[--i] = '0';
      } else {
        d[i] = '0';
      }
      changed = true;
    }
  }
}
