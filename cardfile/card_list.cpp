// The list of cards: a window over the card screen with one line per card in
// key order, read afresh from the set for every key, so other users' adds
// and deletes show at once. On a terminal larger than the screen the list
// fills the terminal's own view instead, with more of each line and more lines.
#include "cardfile.h"
#include "isam.h"
#include "screen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The window: screen rows 2 to 22, the full width; inside, a heading row,
// the card lines and a row for the keys and the counter.
constexpr int LIST_TOP = 2, LIST_LEFT = 0, LIST_BOTTOM = 22, LIST_RIGHT = 79;
constexpr int LIST_WIDTH = LIST_RIGHT - LIST_LEFT - 1;
constexpr int LIST_LINES = LIST_BOTTOM - LIST_TOP - 1 - 2;
constexpr int LIST_FIRST_ROW = 1;
constexpr int LIST_FOOT_ROW = LIST_FIRST_ROW + LIST_LINES;
constexpr int LIST_SCHEME = 7;
constexpr int LIST_FLAGS = WF_BORDER | WF_SHOWN | WF_STYLE_SINGLE;
const char LIST_TITLE[] = "[ Cards ]";
const char LIST_KEYS[] = "Enter = Show  Esc = Back  Letters = Jump to a last name";

// One column of a line: where it starts, how many columns it takes.
struct ListColumn {
  const char* heading;
  std::size_t offset;  // in CardRecord
  std::size_t width;   // bytes of the field, the NUL included
  int col, cols;
};
constexpr int LIST_COLUMNS = 6;
#define LIST_FIELD(f) offsetof(CardRecord, f), sizeof(CardRecord::f)
const ListColumn list_columns[LIST_COLUMNS] = {
    {"Last", LIST_FIELD(last_name), 1, 12},   {"First", LIST_FIELD(first_name), 14, 9},
    {"Company", LIST_FIELD(company), 24, 12}, {"City", LIST_FIELD(city), 37, 10},
    {"Num 1", LIST_FIELD(number_1), 48, 14},  {"E-mail", LIST_FIELD(email), 63, 15},
};
#undef LIST_FIELD
static_assert(63 + 15 == LIST_WIDTH, "the e-mail column ends at the window's inside");

// Where the list is drawn: the window of the 80 x 25 screen, or the wide
// view of a larger terminal, inside a frame of its own.
struct Layout {
  bool wide = false;
  int rows = 0, cols = 0;  // the wide view's size
  int lines = LIST_LINES;  // card lines on a page
  int width = LIST_WIDTH;  // columns inside the frame
  ListColumn columns[LIST_COLUMNS];
};

// The layout for a terminal of rows x cols: the window unless the terminal
// is larger than the screen; there every row serves, and the columns grow in
// turn, one character at a time, to the whole width of their fields.
Layout layout_for(int rows, int cols) {
  Layout l;
  std::copy(list_columns, list_columns + LIST_COLUMNS, l.columns);
  l.wide = (rows > SCR_ROWS || cols > SCR_COLS) && rows >= SCR_ROWS - 1 && cols >= SCR_COLS;
  if (!l.wide) return l;
  l.rows = rows;
  l.cols = cols;
  l.lines = rows - 4;  // the frame, the headings, the keys
  l.width = cols - 2;
  int spare = l.width - LIST_WIDTH;
  for (bool grew = true; spare > 0 && grew;) {
    grew = false;
    for (ListColumn& c : l.columns)
      if (spare > 0 && c.cols < static_cast<int>(c.width) - 1) {
        ++c.cols;
        --spare;
        grew = true;
      }
  }
  int col = 1;
  for (ListColumn& c : l.columns) {
    c.col = col;
    col += c.cols + 1;
  }
  return l;
}

bool same_layout(const Layout& a, const Layout& b) {
  return a.wide == b.wide && a.rows == b.rows && a.cols == b.cols;
}

struct Page {
  std::vector<CardRecord> cards;
  std::vector<CardExt> exts;  // each card's extended record
  int count = 0;
};

// The page of lines cards from the first card at or after top, read
// through the export scan (no card is locked, and one a writer holds is
// read as last written), each with its extended record; 0 or the read's code.
int read_page(const char top[CARD_KEY_LENGTH], int lines, Page* page) {
  page->cards.resize(static_cast<std::size_t>(lines));
  page->exts.assign(static_cast<std::size_t>(lines), CardExt());
  page->count = 0;
  int result = isam_scan_from(CARD_INDEX, top, &card_record);
  while (result == 0) {
    page->cards[static_cast<std::size_t>(page->count++)] = card_record;
    if (page->count == lines) break;
    result = isam_scan_next(CARD_INDEX, &card_record);
  }
  if (result != 0 && result != ERR_NOT_FOUND) return result;
  // A card read again for its record goes through a buffer that outlives
  // the page, as the engine keeps the address of what it read last.
  static CardRecord reread;
  for (std::size_t i = 0; i < std::size_t(page->count); ++i) {
    reread = page->cards[i];
    if (card_ext_read(&reread, &page->exts[i]) == 0) page->cards[i] = reread;
  }
  return 0;
}

// The card n steps after the card with key, through the scan as a page is
// read; key becomes the farthest card reached. Returns how many steps.
int walk_forward(char key[CARD_KEY_LENGTH], int n, int* error) {
  int made = 0;
  char at[CARD_KEY_LENGTH];
  int result = isam_scan_from(CARD_INDEX, key, &card_record);
  if (result == 0) {
    card_key_of(card_record, at);  // the card itself is no step
    if (std::memcmp(at, key, CARD_KEY_LENGTH) == 0)
      result = isam_scan_next(CARD_INDEX, &card_record);
  }
  while (result == 0) {
    card_key_of(card_record, key);
    if (++made == n) return made;
    result = isam_scan_next(CARD_INDEX, &card_record);
  }
  if (result != ERR_NOT_FOUND) *error = result;
  return made;
}

// The card n steps before (forward: after) the card with key; key becomes
// the farthest card reached. Returns how many steps were made.
int walk(char key[CARD_KEY_LENGTH], int n, bool forward, int* error) {
  if (forward) return walk_forward(key, n, error);
  int made = 0;
  bool found;
  int result = card_step_from(key, forward, &found);
  while (result == 0) {
    card_key_of(card_record, key);
    if (++made == n) return made;
    result = card_browse_read(forward ? CardRead::next : CardRead::previous, nullptr);
  }
  isam_lock(ISAM_LOCK_OFF);
  if (result != ERR_NOT_FOUND) *error = result;
  return made;
}

// Text inside the frame: in the window, or one cell in from the view's edges.
void put(const Layout& l, int row, int col, const char* text, int attr) {
  if (l.wide)
    scr_view_print(1 + row, 1 + col, text, attr);
  else
    scr_print_at(row, col, text, attr);
}

// A card's line: each column the field, or the value its extended record
// holds for it (as far as it fits, cut with the mark).
void draw_line(const Layout& l, int row, const CardRecord& card, const CardExt& ext, int attr) {
  std::string line(static_cast<std::size_t>(l.width), ' ');
  const char* base = reinterpret_cast<const char*>(&card);
  for (const ListColumn& c : l.columns) {
    std::string full;
    if (card_ext_field_text(card, ext, card_field_number(c.offset), &full)) {
      std::string shown = card_fit_shown(full, std::size_t(c.cols));
      line.replace(static_cast<std::size_t>(c.col), shown.size(), shown);
      continue;
    }
    std::size_t n = strnlen(base + c.offset, std::min<std::size_t>(c.width - 1, c.cols));
    line.replace(static_cast<std::size_t>(c.col), n, base + c.offset, n);
  }
  put(l, row, 0, line.c_str(), attr);
}

// The wide view's frame and title, drawn as a window's are.
void draw_frame(const Layout& l, const ColorScheme& cs) {
  scr_view_fill(1, 1, l.rows - 2, l.cols - 2, cs.base);
  scr_view_box(0, 0, l.rows - 1, l.cols - 1, BOX_SINGLE, cs.border);
  int span = l.cols - 1, len = static_cast<int>(std::strlen(LIST_TITLE));
  scr_view_print(0, span / 2 - len / 2, LIST_TITLE, cs.title);
}

void draw(const Layout& l, int w, const Page& page, int sel) {
  int field = 0, active = 0, text = 0;
  if (l.wide) {
    const ColorScheme& cs = scr_color_schemes[LIST_SCHEME];
    draw_frame(l, cs);
    field = cs.field;
    active = cs.active;
    text = cs.text;
  } else {
    const WindowRecord& win = win_table[w];
    scr_clear();
    field = win.field_color;
    active = win.active_color;
    text = win.text_color;
  }
  const int foot = LIST_FIRST_ROW + l.lines;
  for (const ListColumn& c : l.columns) put(l, 0, c.col, c.heading, field);
  for (int i = 0; i < page.count; ++i)
    draw_line(l, LIST_FIRST_ROW + i, page.cards[static_cast<std::size_t>(i)],
              page.exts[static_cast<std::size_t>(i)], i == sel ? active : text);
  put(l, foot, 1, LIST_KEYS, field);
  long before = 0, total = 0;
  char key[CARD_KEY_LENGTH] = {};
  if (page.count > 0) card_key_of(page.cards[static_cast<std::size_t>(sel)], key);
  if (isam_key_rank(CARD_INDEX, key, &before, &total) == 0) {
    char counter[40];
    int len = std::snprintf(counter, sizeof counter, "%ld of %ld", page.count > 0 ? before + 1 : 0,
                            total);
    put(l, foot, l.width - 1 - len, counter, text);
  }
}

bool is_letter(int key) {
  return (key >= 'A' && key <= 'Z') || (key >= 'a' && key <= 'z') ||
         (key >= 128 && key <= 255 && card_fold(static_cast<unsigned char>(key)) != key);
}

// Whether a last name starts with the typed letters, ignoring case and accents.
bool starts_with(const CardRecord& card, const char* prefix, std::size_t len) {
  std::string name =
      card_fold_text(card.last_name, strnlen(card.last_name, sizeof card.last_name - 1));
  std::string wanted = card_fold_text(prefix, len);
  return name.compare(0, wanted.size(), wanted) == 0;
}

// The first card whose last name starts with the letters: through the cards
// whose first letter folds as the typed one does, in key order of that
// letter's forms (upper case, lower case, accented).
int find_last_name(const char* prefix, std::size_t len, char top[CARD_KEY_LENGTH]) {
  return card_scan_initial(
      card_fold(static_cast<unsigned char>(prefix[0])),
      [&](const CardRecord& card) { return starts_with(card, prefix, len); }, top);
}

// The list's state between keys: the key of its first line, the highlighted
// line, the letters typed so far.
struct ListState {
  char top[CARD_KEY_LENGTH];
  int sel = 0;
  char prefix[20] = {};
  std::size_t prefix_len = 0;
};

// Runs one key on the page of lines just read; 0, or an engine code that
// ends the list.
int list_key(ListState& s, const Page& page, int lines, int key) {
  int error = 0;
  if (!is_letter(key)) s.prefix_len = 0;
  char key_at[CARD_KEY_LENGTH];
  switch (key) {
    case KC_DOWN:
      if (s.sel < page.count - 1) {
        ++s.sel;
      } else if (page.count == lines) {
        card_key_of(page.cards[page.count - 1], key_at);
        if (walk(key_at, 1, true, &error) == 1) card_key_of(page.cards[1], s.top);
      }
      break;
    case KC_UP:
      if (s.sel > 0) {
        --s.sel;
      } else if (page.count > 0) {
        card_key_of(page.cards[0], key_at);
        if (walk(key_at, 1, false, &error) == 1) std::memcpy(s.top, key_at, CARD_KEY_LENGTH);
      }
      break;
    case KC_PGDN:
      if (page.count == lines) {
        card_key_of(page.cards[page.count - 1], key_at);
        if (walk(key_at, 1, true, &error) == 1) {
          std::memcpy(s.top, key_at, CARD_KEY_LENGTH);
          break;
        }
      }
      s.sel = std::max(page.count - 1, 0);
      break;
    case KC_PGUP:
      if (page.count > 0) {
        card_key_of(page.cards[0], key_at);
        if (walk(key_at, lines, false, &error) > 0) {
          std::memcpy(s.top, key_at, CARD_KEY_LENGTH);
          break;
        }
      }
      s.sel = 0;
      break;
    case KC_HOME:
      std::memset(s.top, 0, CARD_KEY_LENGTH);
      s.sel = 0;
      break;
    case KC_END:
      error = card_browse_read(CardRead::last, nullptr);
      if (error == 0) {
        card_key_of(card_record, s.top);
        walk(s.top, lines - 1, false, &error);
        s.sel = lines - 1;
      } else if (error == ERR_NOT_FOUND) {
        isam_lock(ISAM_LOCK_OFF);
        error = 0;
      }
      break;
    default:
      if (is_letter(key) && s.prefix_len < sizeof s.prefix - 1) {
        s.prefix[s.prefix_len++] = static_cast<char>(key);
        int found = find_last_name(s.prefix, s.prefix_len, key_at);
        if (found == 0) {
          std::memcpy(s.top, key_at, CARD_KEY_LENGTH);
          s.sel = 0;
        } else {
          --s.prefix_len;
          if (found != ERR_NOT_FOUND) error = found;
          scr_beep();
        }
      }
      break;
  }
  return error;
}

// Enter: the chosen card, or when another user deleted it meanwhile the card
// that now stands in its place, becomes the shown and current card.
void show_chosen(const char key[CARD_KEY_LENGTH]) {
  int result = card_browse_read(CardRead::at_least, key);
  if (result == 0) {
    card_take_shown();
    card_forget_kept_key();
    card_set_shown_current(true);
  } else {
    card_reread_shown();
  }
  card_check_result();
  card_show_fields();
  if (isam_error != 0) card_show_message(CARD_MSG_NOT_FOUND);
}

// The open list between keys.
struct OpenList {
  bool open = false;
  int window = -1;  // while the list is in the window
  Layout layout;
  ListState state;
  Page page;
};
OpenList list;

// Opens the window or the wide view for the layout; false when it cannot.
bool show_surface() {
  list.window = -1;
  if (list.layout.wide)
    return scr_view_open(list.layout.rows, list.layout.cols, scr_color_schemes[LIST_SCHEME].base) ==
           0;
  list.window = win_open(LIST_TOP, LIST_LEFT, LIST_BOTTOM, LIST_RIGHT, LIST_TITLE, LIST_FLAGS, 0, 0,
                         LIST_SCHEME, ' ');
  return list.window != -1;
}

void hide_surface() {
  if (list.layout.wide)
    scr_view_close();
  else
    win_close(list.window);
  list.window = -1;
}

// The layout for the terminal as it is now: a resized terminal gets the
// list in its window or its view afresh. False when neither can be opened.
bool follow_terminal() {
  int rows, cols;
  scr_view_size(&rows, &cols);
  Layout wanted = layout_for(rows, cols);
  if (list.open && same_layout(wanted, list.layout)) return true;
  if (list.open) hide_surface();
  list.layout = wanted;
  list.open = show_surface();
  if (!list.open && wanted.wide) {
    list.layout = layout_for(SCR_ROWS, SCR_COLS);
    list.open = show_surface();
  }
  return list.open;
}

// The page afresh from the set, drawn; 0 or the read's code.
int refresh() {
  int error = read_page(list.state.top, list.layout.lines, &list.page);
  if (error != 0) return error;
  list.state.sel = std::min(list.state.sel, std::max(list.page.count - 1, 0));
  draw(list.layout, list.window, list.page, list.state.sel);
  return 0;
}

// Closes the list; chosen names the card Enter chose, or null.
void close_list(const char* chosen, int error) {
  hide_surface();
  list.open = false;
  if (chosen) {
    show_chosen(chosen);
    return;
  }
  // Esc: the card on the screen stays, and stays the one Update acts on.
  card_reread_shown();
  isam_error = static_cast<int16_t>(error);
  card_check_result();
}

}  // namespace

// One key's reads: on a network file system the set is read in large blocks,
// checked once against its change counter.
struct ListPass {
  ListPass() { isam_bulk_begin(); }
  ~ListPass() { isam_bulk_end(); }
  ListPass(const ListPass&) = delete;
  ListPass& operator=(const ListPass&) = delete;
};

int card_list_open() {
  ListPass pass;
  list.state = ListState();
  card_step_key(list.state.top);
  list.open = false;
  if (!follow_terminal()) return -1;
  int error = refresh();
  if (error != 0) {
    close_list(nullptr, error);
    return -1;
  }
  return 0;
}

bool card_list_key(int key) {
  if (!list.open) return true;
  ListPass pass;
  if (key == KC_ESC || kbd_quit_requested()) {
    close_list(nullptr, 0);
    return true;
  }
  if (key == KC_ENTER) {
    if (list.page.count == 0) {
      close_list(nullptr, 0);
      return true;
    }
    char chosen[CARD_KEY_LENGTH];
    card_key_of(list.page.cards[list.state.sel], chosen);
    close_list(chosen, 0);
    return true;
  }
  int error = list_key(list.state, list.page, list.layout.lines, key);
  if (error == 0 && !follow_terminal()) {
    close_list(nullptr, 0);
    return true;
  }
  if (error == 0) error = refresh();
  if (error != 0) {
    close_list(nullptr, error);
    return true;
  }
  return false;
}

void card_list() {
  if (card_list_open() != 0) return;
  while (!card_list_key(kbd_getkey())) {
  }
}
