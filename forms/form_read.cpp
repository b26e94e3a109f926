// The form read loop: edits the declared fields in turn, shows and erases
// their messages, runs their check routines and moves by the ending keys.
#include "forms.h"
#include "form_internal.h"

#include <string>
#include <vector>

using namespace form_detail;

int16_t form_edit_field(int16_t row, int16_t col, char* value, const char* picture,
                        int16_t edit_color, int16_t show_color, FormCheck check) {
  PictureBuffer own;
  if (!picture) {
    own = default_picture(value);
    picture = own.get();
  }
  int16_t key;
  if (is_numeric_picture(picture)) {
    form_show_number(row, col, value, picture, edit_color);
    do {
      key = form_edit_number(row, col, value, picture, edit_color);
    } while (check && key != KC_ESC && key != KC_CTRL_X && check(value) != 0);
    form_show_number(row, col, value, picture, show_color);
  } else {
    scr_print_at(row, col, value, edit_color);
    int16_t start = -1;
    for (;;) {
      key = form_edit_text(row, col, value, picture, edit_color, start);
      if (!check || key == KC_ESC || key == KC_CTRL_X) break;
      start = check(value);
      if (start == 0) break;
    }
    scr_print_at(row, col, value, show_color);
  }
  return key;
}

namespace {

void erase_message(const char* message) {
  const int16_t attr = win_open_count > 0 ? win_table[win_current].base_attr : scr_clear_attr;
  scr_goto(form_msg_row, form_msg_col);
  scr_puts(std::string(std::char_traits<char>::length(message), ' ').c_str(), attr);
}

// A field's two colours; those left to the current window are read now.
void field_colors(const FormField& f, int16_t* edit, int16_t* show) {
  *edit = f.edit_color;
  *show = f.show_color;
  if (*edit == color_current) {
    const bool window_open = win_open_count > 0;
    *edit = window_open ? win_table[win_current].active_color : scr_color_active;
    *show = window_open ? win_table[win_current].field_color : scr_color_field;
  }
}

// Cancel: every value as it was when the form began, shown so again.
void put_back(const Form& form, const std::vector<std::string>& before) {
  for (int i = 0; i < form.count; ++i) {
    const FormField& f = form.fields[i];
    std::char_traits<char>::copy(f.value, before[static_cast<size_t>(i)].c_str(),
                                 before[static_cast<size_t>(i)].size() + 1);
    int16_t edit, show;
    field_colors(f, &edit, &show);
    form_say(0, f.row, f.col, f.value, f.picture, show);
  }
}

}  // namespace

int16_t form_run(Form* form) {
  form->current = 1;
  if (form->window != 0 && form->window != win_current && win_open_count > 0)
    win_select(form->window);

  // The editors change the values in place; Ctrl-X gives them back.
  std::vector<std::string> before;
  for (int i = 0; i < form->count; ++i) before.emplace_back(form->fields[i].value);

  int16_t key = 0;
  while (form->current <= form->count) {
    const FormField& f = form->fields[form->current - 1];
    if (f.message) scr_print(form_msg_row, form_msg_col, f.message);
    int16_t edit, show;
    field_colors(f, &edit, &show);
    key = form_edit_field(f.row, f.col, f.value, f.picture, edit, show, f.validate);
    if (f.message) erase_message(f.message);

    switch (key) {
      case KC_CTRL_X:
        put_back(*form, before);
        form->current = static_cast<int16_t>(form->count + 1);
        break;
      case KC_ENTER:
        ++form->current;
        break;
      case KC_ESC:
        form->current = static_cast<int16_t>(form->count + 1);
        break;
      case KC_HOME:
        form->current = 1;
        break;
      case KC_UP:
        form->current = form->current > 1 ? form->current - 1 : form->count;
        break;
      case KC_END:
        form->current = form->count;
        break;
      case KC_DOWN:
        form->current = form->current < form->count ? form->current + 1 : 1;
        break;
      default:
        break;  // the same field again
    }
  }
  form->count = 0;
  return key;
}

int16_t form_read() { return form_run(&form_main); }
