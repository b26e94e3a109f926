// The form's field list: declaring fields, the message position, and showing
// a field ("say") with its picture.
#include "forms.h"
#include "form_internal.h"

#include <cstring>

using namespace form_detail;

Form form_main;
int16_t form_msg_row = 0;
int16_t form_msg_col = 0;
int16_t form_insert_mode = 0;

namespace form_detail {

PictureBuffer default_picture(const char* value) {
  const size_t len = std::strlen(value);
  char* p = static_cast<char*>(std::malloc(len + 1));
  if (!p) terminal_error("Out of memory in getsay()");
  std::memset(p, 'x', len);
  p[len] = '\0';
  return PictureBuffer(p);
}

}  // namespace form_detail

int16_t form_add_field(int16_t row, int16_t col, char* value, const char* picture,
                       FormCheck validate, const char* message, int16_t help_value,
                       int16_t edit_color, int16_t show_color) {
  Form& form = form_main;
  if (form.count >= FORM_MAX_FIELDS) return -1;
  int16_t w = win_current;
  const bool window_open = win_open_count > 0;

  FormField& f = form.fields[form.count++];
  f.row = row;
  f.col = col;
  f.length = static_cast<int16_t>(std::strlen(value));
  f.value = value;
  f.picture = picture;
  f.message = message;
  f.help_value = help_value;
  f.validate = validate;
  f.show_color = show_color != color_current ? show_color
                 : window_open               ? win_table[w].field_color
                                             : scr_color_field;
  f.edit_color = edit_color != color_current ? edit_color
                 : window_open               ? win_table[w].active_color
                                             : scr_color_active;
  if (!window_open) w = 0;
  form.window = w;
  form_say(w, row, col, value, picture, f.show_color);
  return 0;
}

int16_t form_add_plain_field(int16_t row, int16_t col, char* value, const char* picture) {
  return form_add_field(row, col, value, picture, nullptr, nullptr, 0, color_current,
                        color_current);
}

int16_t form_add_field_here(char* value, const char* picture) {
  if (win_open_count > 0) {
    const WindowRecord& w = win_table[win_current];
    return form_add_plain_field(w.cur_row, w.cur_col, value, picture);
  }
  return form_add_plain_field(scr_cursor_row, scr_cursor_col, value, picture);
}

int16_t form_set_message_pos(int16_t row, int16_t col) {
  const int16_t previous = static_cast<int16_t>(form_msg_row * 256 + form_msg_col);
  form_msg_row = row;
  form_msg_col = col;
  return previous;
}

int form_typed_char(char p, int c) {
  bool takes = false;
  switch (p) {
    case 'X':
    case 'x':
      takes = is_text_key(c);
      break;
    case 'A':
    case 'a':
      takes = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      break;
    case '9':
      takes = c >= '0' && c <= '9';
      break;
    default:
      break;
  }
  if (!takes) return -1;
  if (p == 'X' || p == 'A') return scr_char_upper(c);  // "A" took only a to z and A to Z
  return c;
}

bool form_is_input(char p) { return is_input_char(p); }

void form_put_literals(char* value, const char* picture) {
  for (int i = 0; picture[i] != '\0' && value[i] != '\0'; ++i)
    if (!is_input_char(picture[i])) value[i] = picture[i];
}

namespace {

// Text picture: copy the literals into the value and write it cell by cell.
void say_text(int16_t window, int16_t row, int16_t col, char* value, const char* picture,
              int16_t attr) {
  scr_cursor_follow = 0;
  if (window != 0)
    win_goto(window, row, col);
  else
    scr_goto(row, col);
  form_put_literals(value, picture);
  for (int i = 0; picture[i] != '\0' && value[i] != '\0'; ++i) {
    const unsigned char ch = static_cast<unsigned char>(value[i]);
    if (window != 0)
      win_putc(window, ch, attr);
    else
      scr_putc(ch, attr);
  }
  scr_cursor_follow = 1;
  if (window != 0) win_sync_cursor(win_current);
}

// Numeric picture: a blank value gets the picture's decimal point, blank
// decimal places become zeros, then the formatted number is written.
void say_number(int16_t window, int16_t row, int16_t col, char* value, const char* picture,
                int16_t attr) {
  const int vlen = static_cast<int>(std::strlen(value));
  const char* pdot = std::strchr(picture, '.');
  if (pdot) {
    if (!std::strchr(value, '.') && std::strspn(value, " ") == static_cast<size_t>(vlen)) {
      const int decimals = static_cast<int>(std::strlen(pdot + 1));
      const int at = vlen - 1 - decimals;
      if (at >= 0)  // a value too short for the decimals stays as it is
        value[at] = '.';
    }
    // Only decimal places are completed; a value without a "." keeps
    // its digits (a trailing blank there is no decimal place).
    const char* vdot = std::strchr(value, '.');
    const int dot = vdot ? static_cast<int>(vdot - value) : vlen;
    for (int i = vlen - 1; i > dot; --i) {
      if (value[i] == ' ')
        value[i] = '0';
      else if (value[i] != '0')
        break;
    }
  }
  char text[FORM_NUMBER_TEXT];
  form_format_number(text, value, picture);
  if (window != 0)
    win_print_at_color(window, row, col, text, attr);
  else
    scr_print_at(row, col, text, attr);
}

}  // namespace

void form_say(int16_t window, int16_t row, int16_t col, char* value, const char* picture,
              int16_t attr) {
  PictureBuffer own;
  if (!picture) {
    own = default_picture(value);
    picture = own.get();
  }
  if (is_numeric_picture(picture))
    say_number(window, row, col, value, picture, attr);
  else
    say_text(window, row, col, value, picture, attr);
}
