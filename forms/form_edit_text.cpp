// The text editor: moves over the input positions of a picture, types,
// inserts and deletes within runs of the same picture character.
#include "forms.h"
#include "form_internal.h"

#include <algorithm>
#include <cstring>

using namespace form_detail;

namespace {

struct TextEdit {
  int16_t row, col;
  char* value;
  const char* picture;
  int16_t attr;
  int first, last;  // first and last input position
  int pos;          // cursor position in the value
  bool end_ok;      // a character may still be typed at the last position

  bool is_input(int i) const { return i >= first && i <= last && is_input_char(picture[i]); }

  int next_input(int i) const {
    for (int j = i + 1; j <= last; ++j)
      if (is_input_char(picture[j])) return j;
    return -1;
  }

  int previous_input(int i) const {
    for (int j = i - 1; j >= first; --j)
      if (is_input_char(picture[j])) return j;
    return -1;
  }

  // The end of the run of positions from i on that share i's picture
  // character, without a gap and not beyond last.
  int run_end(int i) const {
    int e = i;
    while (e + 1 <= last && picture[e + 1] == picture[i]) ++e;
    return e;
  }

  // Writes value[a..b] in the edit attribute; the cursor is placed once by the key loop.
  void put_run(int a, int b) const {
    scr_cursor_follow = 0;
    scr_goto(row, col + a);
    for (int i = a; i <= b; ++i) scr_putc(static_cast<unsigned char>(value[i]), attr);
    scr_cursor_follow = 1;
  }

  void delete_at_pos() {
    const int e = run_end(pos);
    std::memmove(value + pos, value + pos + 1, static_cast<size_t>(e - pos));
    value[e] = ' ';
    put_run(pos, e);
    end_ok = true;
  }

  void backspace() {
    if (pos <= first) {
      scr_beep();
      return;
    }
    if (pos == last && value[pos] != ' ') {
      value[pos] = ' ';
      put_run(pos, pos);
      end_ok = true;
      return;
    }
    const int p = previous_input(pos);
    pos = p >= 0 ? p : first;
    delete_at_pos();
  }

  void type(int k) {
    k = form_typed_char(picture[pos], k);
    if (k < 0) {
      scr_beep();
      return;
    }
    if (form_insert_mode == 0)
      overwrite(static_cast<char>(k));
    else
      insert(static_cast<char>(k));
  }

  void overwrite(char k) {
    if (pos < last) {
      end_ok = true;
    } else {
      if (!end_ok) {
        scr_beep();
        return;
      }
      end_ok = false;
    }
    value[pos] = k;
    put_run(pos, pos);
    const int n = next_input(pos);
    if (n >= 0) pos = n;
  }

  void insert(char k) {
    if (pos == last && !end_ok) {
      scr_beep();
      return;
    }
    const bool before_last = pos < last;
    const int e = run_end(pos);
    // The character pushed off the end of the run is lost.
    std::memmove(value + pos + 1, value + pos, static_cast<size_t>(e - pos));
    value[pos] = k;
    put_run(pos, e);
    if (e > pos) {
      ++pos;
    } else {
      const int n = next_input(pos);
      if (n >= 0) pos = n;
    }
    pos = std::min(pos, last);
    end_ok = pos == last && (before_last || value[last] == ' ');
  }
};

// A field without an input position shows the cursor at its start; the keys
// that end an edit still end it, so the user can leave in any direction, and
// every other key beeps. Nothing is read or written in the value.
int16_t edit_without_input(int16_t row, int16_t col) {
  for (;;) {
    scr_goto(row, col);
    const int key = kbd_getkey();
    if (ends_edit(key)) return static_cast<int16_t>(key);
    if (key == KC_INS)
      form_insert_mode = form_insert_mode ? 0 : 1;
    else
      scr_beep();
  }
}

}  // namespace

int16_t form_edit_text(int16_t row, int16_t col, char* value, const char* picture, int16_t attr,
                       int16_t start) {
  const int n = static_cast<int>(std::min(std::strlen(picture), std::strlen(value)));
  TextEdit ed{row, col, value, picture, attr, -1, -1, 0, true};
  for (int i = 0; i < n; ++i) {
    if (is_input_char(picture[i])) {
      if (ed.first < 0) ed.first = i;
      ed.last = i;
    }
  }
  if (ed.first < 0) return edit_without_input(row, col);
  ed.pos = ed.is_input(start - 1) ? start - 1 : ed.first;

  for (;;) {
    scr_goto(row, col + ed.pos);
    const int key = kbd_getkey();
    if (ends_edit(key)) return static_cast<int16_t>(key);
    switch (key) {
      case KC_LEFT:
        if (ed.pos > ed.first)
          ed.pos = ed.previous_input(ed.pos);
        else
          scr_beep();
        break;
      case KC_RIGHT:
        if (ed.pos < ed.last)
          ed.pos = ed.next_input(ed.pos);
        else
          scr_beep();
        break;
      case KC_INS:
        form_insert_mode = form_insert_mode ? 0 : 1;
        break;
      case KC_DEL:
        ed.delete_at_pos();
        break;
      case KC_BACKSPACE:
        ed.backspace();
        break;
      default:
        if (is_text_key(key))
          ed.type(key);
        else
          scr_beep();
        break;
    }
  }
}
