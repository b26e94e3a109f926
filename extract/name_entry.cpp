// The output file name: its entry on the request panel, and the name that
// reaches the file system.
#include <cstring>
#include <string>

#include "forms.h"
#include "peltro.h"
#include "screen.h"

char xtr_file_name[XTR_NAME_SIZE];

namespace {

// A letter first, then any characters; letters are stored in upper case and
// the dot stands at position 8, so the name reads as 8.3.
const char NAME_PICTURE[] = "AXXXXXXX.XXX";
static_assert(sizeof NAME_PICTURE == XTR_NAME_SIZE, "the picture covers the whole name");
constexpr int DOT = 8;

constexpr int NAME_ROW = 12;
constexpr int NAME_COL = 9;
constexpr int EDIT_COLOR = 0x70;  // black on light grey
constexpr int SHOW_COLOR = 0x68;  // dark grey on brown

// Length of text[0..n) without its trailing blanks.
int trimmed_length(const char* text, int n) {
  while (n > 0 && text[n - 1] == ' ') --n;
  return n;
}

// The name's code page letters become the UTF-8 the rest of the system uses.
void append_utf8(std::string* out, const char* text, int n) {
  for (int i = 0; i < n; ++i) {
    char bytes[SCR_UTF8_MAX];
    out->append(bytes, static_cast<size_t>(scr_char_utf8(text[i], bytes)));
  }
}

}  // namespace

int xtr_enter_name() {
  char before[XTR_NAME_SIZE];
  std::memcpy(before, xtr_file_name, sizeof before);
  scr_blank_text(xtr_file_name, XTR_NAME_SIZE);
  form_add_field(NAME_ROW, NAME_COL, xtr_file_name, NAME_PICTURE, nullptr, nullptr, 0, EDIT_COLOR,
                 SHOW_COLOR);
  // Esc does not cancel: the export goes on with whatever the field holds.
  // Ctrl-X does: the panel shows the last name entered again.
  int key = form_read();
  if (key == KC_CTRL_X && before[0] != '\0') {
    std::memcpy(xtr_file_name, before, sizeof before);
    form_say(0, NAME_ROW, NAME_COL, xtr_file_name, NAME_PICTURE, SHOW_COLOR);
  }
  return key;
}

int xtr_file_system_name(const char* field, char* out, int size) {
  int length = static_cast<int>(strnlen(field, XTR_NAME_SIZE - 1));
  int base = trimmed_length(field, length < DOT ? length : DOT);
  int extension = 0;
  if (length > DOT + 1) extension = trimmed_length(field + DOT + 1, length - DOT - 1);

  std::string name;
  append_utf8(&name, field, base);
  if (extension > 0) {
    name += '.';
    append_utf8(&name, field + DOT + 1, extension);
  }
  if (name.empty() || name == "." || name.size() + 1 > static_cast<size_t>(size)) return -1;
  std::memcpy(out, name.c_str(), name.size() + 1);
  return 0;
}
