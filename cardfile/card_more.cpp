// F3, More: the shown card's extended record in a window of its own, one
// line per item ("kind: value"). Enter edits a value (letters the code page
// lacks kept as typed), Ins adds a line of a kind chosen from a list, Del
// removes one, Esc stores the card and its record as one change and closes;
// Ctrl-X, wherever it is typed, closes it storing nothing.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "card_colors.h"
#include "cardfile.h"
#include "isam.h"
#include "screen.h"

namespace {

constexpr int MORE_TOP = 4, MORE_LEFT = 6, MORE_BOTTOM = 18, MORE_RIGHT = 73;
constexpr int MORE_WIDTH = MORE_RIGHT - MORE_LEFT - 1;
constexpr int MORE_LINES = MORE_BOTTOM - MORE_TOP - 1 - 2;  // a blank row, then the keys
constexpr int MORE_KEYS_ROW = MORE_LINES + 1;
constexpr int MORE_FLAGS = WF_BORDER | WF_SHOWN | WF_CURSOR | WF_STYLE_SINGLE;
const char MORE_TITLE[] = "[ More ]";
const char MORE_KEYS[] = "Enter = Edit  Ins = Add  Del = Remove  Esc = Store";
const char MORE_NONE[] = "(nothing more: Ins adds a line)";
// The message line's text when the set has no extended records.
const char MSG_UPGRADE[] = "Needs: cardset upgrade ";
static_assert(sizeof MSG_UPGRADE == 24, "a message is 23 characters");

// The kinds Ins offers, in the order of its list.
struct Kind {
  uint8_t tag;
  const char* type;
  bool single;  // the record keeps one of them: Ins goes to it
};
const Kind kinds[] = {
    {CX_TEL, "work", false},     {CX_TEL, "home", false},     {CX_TEL, "cell", false},
    {CX_TEL, "fax", false},      {CX_TEL, "pager", false},    {CX_TEL, "other", false},
    {CX_MAIL, "work", false},    {CX_MAIL, "home", false},    {CX_MAIL, "other", false},
    {CX_ADDRESS, "work", false}, {CX_ADDRESS, "home", false}, {CX_URL, "work", false},
    {CX_URL, "home", false},     {CX_NICKNAME, "", false},    {CX_BIRTHDAY, "", false},
    {CX_ANNIVERSARY, "", false}, {CX_TITLE, "", false},       {CX_ROLE, "", false},
    {CX_DEPARTMENT, "", true},   {CX_COUNTRY, "", true},      {CX_MIDDLE, "", true},
    {CX_PREFIX, "", true},       {CX_SUFFIX, "", true},       {CX_FORMATTED, "", true},
};
constexpr int KIND_COUNT = int(sizeof kinds / sizeof kinds[0]);

// The names make the card's key, and the UID names the contact elsewhere:
// shown, not edited here.
bool editable(const CardExtItem& item) {
  return item.tag != CX_FIRST && item.tag != CX_LAST && item.tag != CX_UID;
}

// A whole property line: its name and parameters as the kind, the rest as
// the value.
std::string kind_of(const CardExtItem& item) {
  if (item.tag == CX_VCARD) return item.value.substr(0, item.value.find(':'));
  const char* name = card_ext_tag_name(item.tag);
  std::string kind = name ? name : "Item";
  return item.type.empty() ? kind : kind + " " + item.type;
}

std::string value_of(const CardExtItem& item) {
  if (item.tag != CX_VCARD) return item.value;
  size_t colon = item.value.find(':');
  return colon == std::string::npos ? "" : item.value.substr(colon + 1);
}

void set_value(CardExtItem* item, const std::string& value) {
  if (item->tag == CX_VCARD)
    item->value = kind_of(*item) + ":" + value;
  else
    item->value = value;
}

// ---- One line of text, edited character by character ----------------------------

void put_utf8(std::u32string* out, std::string_view utf8) {
  for (size_t i = 0; i < utf8.size();) {
    long u = utf8_next(utf8, &i);
    if (u < 0) {
      ++i;
      continue;
    }
    out->push_back(char32_t(u));
  }
}

std::string utf8_of(const std::u32string& text) {
  std::string out;
  for (char32_t u : text) {
    if (u < 0x80) {
      out.push_back(char(u));
    } else if (u < 0x800) {
      out.push_back(char(0xC0 | (u >> 6)));
      out.push_back(char(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
      out.push_back(char(0xE0 | (u >> 12)));
      out.push_back(char(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(char(0x80 | (u & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (u >> 18)));
      out.push_back(char(0x80 | ((u >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(char(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

// The character a typed key stands for, or 0 when it is no character.
char32_t typed_char(int key) {
  if (key >= 32 && key < 127) return char32_t(key);
  if (key >= 128 && key <= 255) return scr_char_unicode(key);
  if (key == KC_UNMAPPED_CHAR) return kbd_unmapped_char();
  return 0;
}

// Edits text in columns [col, col + width) of row; Enter or Esc ends the
// edit, keeping what was typed, Ctrl-X ends it returning false. Text longer
// than the columns scrolls.
bool edit_text(int row, int col, int width, std::u32string* text) {
  size_t at = text->size(), first = 0;
  for (;;) {
    if (at < first) first = at;
    if (at >= first + size_t(width)) first = at - size_t(width) + 1;
    std::u32string part = text->substr(first, size_t(width));
    std::string shown = card_fit_shown(utf8_of(part), size_t(width) + 1);
    shown.resize(size_t(width), ' ');
    scr_print_at(row, col, shown.c_str(), CARD_ATTR_EDIT);
    scr_goto(row, col + int(at - first));
    int key = kbd_getkey();
    if (key == KC_CTRL_X) return false;
    if (key == KC_ENTER || key == KC_ESC || kbd_quit_requested()) return true;
    if (char32_t u = typed_char(key)) {
      text->insert(at++, 1, u);
    } else if (key == KC_BACKSPACE && at > 0) {
      text->erase(--at, 1);
    } else if (key == KC_DEL && at < text->size()) {
      text->erase(at, 1);
    } else if (key == KC_LEFT && at > 0) {
      --at;
    } else if (key == KC_RIGHT && at < text->size()) {
      ++at;
    } else if (key == KC_HOME) {
      at = 0;
    } else if (key == KC_END) {
      at = text->size();
    } else {
      scr_beep();
    }
  }
}

// ---- The window ---------------------------------------------------------------------

struct More {
  int window = -1;
  CardRecord card;  // the screen copy with what the edits change
  CardExt ext;
  int sel = 0, top = 0;
  bool changed = false;
  bool cancelled = false;  // Ctrl-X: the window goes, storing nothing
};

// "kind: value" in the window's width, cut with the mark.
std::string line_of(const CardExtItem& item) {
  return card_fit_shown(kind_of(item) + ": " + value_of(item), MORE_WIDTH - 2);
}

void draw(More& m) {
  const WindowRecord& win = win_table[m.window];
  scr_clear();
  int count = int(m.ext.items.size());
  m.sel = std::clamp(m.sel, 0, std::max(count - 1, 0));
  if (m.sel < m.top) m.top = m.sel;
  if (m.sel >= m.top + MORE_LINES) m.top = m.sel - MORE_LINES + 1;
  if (count == 0) scr_print_at(0, 1, MORE_NONE, win.text_color);
  for (int i = 0; i < MORE_LINES && m.top + i < count; ++i) {
    std::string line = line_of(m.ext.items[size_t(m.top + i)]);
    line.resize(MORE_WIDTH - 2, ' ');
    scr_print_at(i, 1, line.c_str(), m.top + i == m.sel ? win.active_color : win.text_color);
  }
  scr_print_at(MORE_KEYS_ROW, 1, MORE_KEYS, win.field_color);
  scr_goto(m.sel - m.top, 1);
}

// The value of the selected line edited where it stands: after its kind.
void edit(More& m) {
  if (m.ext.items.empty()) return;
  CardExtItem& item = m.ext.items[size_t(m.sel)];
  if (!editable(item)) {
    scr_beep();
    return;
  }
  int row = m.sel - m.top;
  std::string kind = kind_of(item) + ": ";
  int col = 1 + int(std::min<size_t>(kind.size(), MORE_WIDTH / 2));
  std::u32string text;
  put_utf8(&text, value_of(item));
  if (!edit_text(row, col, MORE_WIDTH - 1 - col, &text)) {
    m.cancelled = true;
    return;
  }
  std::string value = utf8_of(text);
  if (value == value_of(item)) return;
  m.changed = true;
  uint8_t tag = item.tag;
  if (tag >= CX_FIRST && tag <= CX_LAST_FIELD) {
    // A field's value in full: the card's field gets what of it fits.
    std::string type = item.type;
    card_ext_set_value(&m.card, &m.ext, tag, value, type);
    return;
  }
  if (value.empty()) {
    m.ext.items.erase(m.ext.items.begin() + m.sel);
    return;
  }
  set_value(&item, value);
}

// The kind for Ins, chosen from a list over the window; -1 for none (Esc),
// -2 for Ctrl-X.
int choose_kind() {
  int w = win_open(MORE_TOP + 1, MORE_RIGHT - 26, MORE_BOTTOM, MORE_RIGHT - 2, "[ Add ]",
                   WF_BORDER | WF_SHOWN | WF_STYLE_SINGLE, 0, 0, 7, ' ');
  if (w == -1) return -1;
  const int lines = MORE_BOTTOM - MORE_TOP - 3;
  int sel = 0, top = 0;
  for (;;) {
    const WindowRecord& win = win_table[w];
    scr_clear();
    if (sel < top) top = sel;
    if (sel >= top + lines) top = sel - lines + 1;
    for (int i = 0; i < lines && top + i < KIND_COUNT; ++i) {
      const Kind& k = kinds[top + i];
      std::string name = std::string(card_ext_tag_name(k.tag)) + (*k.type ? " " : "") + k.type;
      name.resize(21, ' ');
      scr_print_at(i, 1, name.c_str(), top + i == sel ? win.active_color : win.text_color);
    }
    int key = kbd_getkey();
    if (key == KC_ENTER) {
      win_close(w);
      return sel;
    }
    if (key == KC_ESC || key == KC_CTRL_X || kbd_quit_requested()) {
      win_close(w);
      return key == KC_CTRL_X ? -2 : -1;
    }
    if (key == KC_DOWN && sel < KIND_COUNT - 1) ++sel;
    if (key == KC_UP && sel > 0) --sel;
    if (key == KC_PGDN) sel = std::min(sel + lines, KIND_COUNT - 1);
    if (key == KC_PGUP) sel = std::max(sel - lines, 0);
    if (key == KC_HOME) sel = 0;
    if (key == KC_END) sel = KIND_COUNT - 1;
  }
}

// Ins: a new line of the chosen kind, edited at once; left empty, it goes.
void add(More& m) {
  int chosen = choose_kind();
  m.cancelled = chosen == -2;
  if (chosen < 0) return;
  const Kind& k = kinds[chosen];
  for (size_t i = 0; k.single && i < m.ext.items.size(); ++i) {
    if (m.ext.items[i].tag != k.tag) continue;
    m.sel = int(i);
    draw(m);
    edit(m);
    return;
  }
  CardExtItem item;
  item.tag = k.tag;
  item.type = k.type;
  m.ext.items.push_back(item);
  m.sel = int(m.ext.items.size()) - 1;
  draw(m);
  size_t before = m.ext.items.size();
  edit(m);
  if (m.ext.items.size() == before && m.ext.items.back().value.empty()) m.ext.items.pop_back();
}

// Del: the line goes. A field's value in full goes to the card's own.
void remove(More& m) {
  if (m.ext.items.empty()) return;
  const CardExtItem& item = m.ext.items[size_t(m.sel)];
  if (!editable(item)) {
    scr_beep();
    return;
  }
  m.ext.items.erase(m.ext.items.begin() + m.sel);
  m.changed = true;
}

// Esc: the card and its record stored as one change, stamped as Update
// stamps it; refused like Update when another user changed the card since.
int store(More& m) {
  fmt_date_stamp(m.card.date_stamp);
  char time[12];
  fmt_time_stamp(time);
  std::memcpy(m.card.time_stamp, time, 8);
  m.card.time_stamp[8] = '\0';
  card_record = m.card;
  return card_ext_rewrite(card_shown_card, card_shown_ext, &card_record, m.ext);
}

// The open window between keys.
More more;

// Closes the window; stores what changed.
void close_more(bool store_it) {
  win_close(more.window);
  more.window = -1;
  if (!store_it || !more.changed) return;
  card_after_update(store(more));
}

}  // namespace

int card_more_open() {
  if (!card_shown_is_current()) return -1;  // as Update: no card shown, nothing to add to
  if (!card_ext_ready()) {
    card_show_message(MSG_UPGRADE);
    return -1;
  }
  more = More();
  more.card = card_screen_as_record();
  more.ext = card_shown_ext;
  card_ext_drop_changed(more.card, card_shown_card, &more.ext);
  more.window =
      win_open(MORE_TOP, MORE_LEFT, MORE_BOTTOM, MORE_RIGHT, MORE_TITLE, MORE_FLAGS, 0, 0, 7, ' ');
  if (more.window == -1) return -1;
  draw(more);
  return 0;
}

bool card_more_key(int key) {
  if (more.window == -1) return true;
  if (kbd_quit_requested()) {
    close_more(false);  // nothing half-typed is stored
    return true;
  }
  if (key == KC_ESC) {
    close_more(true);
    return true;
  }
  switch (key) {
    case KC_CTRL_X:
      more.cancelled = true;
      break;
    case KC_DOWN:
      ++more.sel;
      break;
    case KC_UP:
      --more.sel;
      break;
    case KC_PGDN:
      more.sel += MORE_LINES;
      break;
    case KC_PGUP:
      more.sel -= MORE_LINES;
      break;
    case KC_HOME:
      more.sel = 0;
      break;
    case KC_END:
      more.sel = int(more.ext.items.size()) - 1;
      break;
    case KC_ENTER:
      edit(more);
      break;
    case KC_INS:
      add(more);
      break;
    case KC_DEL:
      remove(more);
      break;
    default:
      break;
  }
  if (more.cancelled) {
    // The card as it was: the window's edits were of a copy of it.
    close_more(false);
    card_show_fields();
    card_show_message(CARD_MSG_CANCELLED);
    return true;
  }
  if (kbd_quit_requested()) {
    close_more(false);
    return true;
  }
  draw(more);
  return false;
}

void card_more() {
  if (card_more_open() != 0) return;
  while (!card_more_key(kbd_getkey())) {
  }
}
