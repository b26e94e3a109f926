// Find anywhere: the first card after the shown one in key order with a
// field that holds a text, ignoring case and accents; once around the set.
#include "card_colors.h"
#include "cardfile.h"
#include "forms.h"
#include "isam.h"

#include <cstring>
#include <string>

namespace {

constexpr int FIND_WIDTH = 40;   // the text edited, as long as the longest field
char find_text[FIND_WIDTH + 1];  // the last text asked for: n, and Enter on nothing
const char FIND_PICTURE[] = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
static_assert(sizeof FIND_PICTURE == FIND_WIDTH + 1, "find picture");
const char FIND_TITLE[] = "[ Find ]";

// The text without its trailing blanks, folded; empty when nothing was typed.
std::string folded_text(const char* text) {
  std::size_t len = strnlen(text, FIND_WIDTH);
  while (len > 0 && text[len - 1] == ' ') --len;
  return card_fold_text(text, len);
}

// A small window below the card window with one empty field for the text;
// Enter on nothing goes on with the last text. Esc finds nothing, Ctrl-X
// says so.
bool ask_text() {
  int w = win_open(19, 10, 21, 67, FIND_TITLE, WF_BORDER | WF_SHOWN | WF_CURSOR | WF_STYLE_SINGLE,
                   0, 0, 1, ' ');
  if (w == -1) return false;
  char typed[FIND_WIDTH + 1];
  scr_blank_text(typed, sizeof typed);
  scr_print_at(0, 1, "Text", CARD_ATTR_TEXT);
  form_add_field(0, 9, typed, FIND_PICTURE, nullptr, nullptr, 0, CARD_ATTR_EDIT, CARD_ATTR_VALUE);
  int key = form_read();
  win_close(w);
  if (kbd_quit_requested() || key == KC_ESC) return false;
  if (key == KC_CTRL_X) {
    card_show_message(CARD_MSG_CANCELLED);
    return false;
  }
  if (!folded_text(typed).empty()) std::memcpy(find_text, typed, sizeof find_text);
  return true;
}

// The folded form of every character code, made once: a find compares
// thousands of cards' fields with its text.
struct FoldTable {
  unsigned char length[256];
  char text[256][SCR_FOLD_MAX];
  FoldTable() {
    for (int c = 0; c < 256; ++c) length[c] = static_cast<unsigned char>(scr_char_fold(c, text[c]));
  }
};

const FoldTable& fold_table() {
  static const FoldTable table;
  return table;
}

// Folds n bytes of text into out, which has room for SCR_FOLD_MAX * n; the
// folded length.
std::size_t fold_into(const char* text, std::size_t n, char* out) {
  const FoldTable& t = fold_table();
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    for (unsigned k = 0; k < t.length[c]; ++k) out[at++] = t.text[c][k];
  }
  return at;
}

// Whether a field of the card holds the folded needle (never empty).
bool holds_folded(const CardRecord& card, const std::string& needle) {
  const char* base = reinterpret_cast<const char*>(&card);
  char folded[SCR_FOLD_MAX * sizeof(CardRecord)];
  for (const CardFormField& f : card_form_fields) {
    std::size_t n = fold_into(base + f.offset, strnlen(base + f.offset, f.width - 1), folded);
    if (n >= needle.size() && memmem(folded, n, needle.data(), needle.size())) return true;
  }
  return false;
}

// The key the scan gave last, in the index's order (byte by byte).
int compare_key(const CardRecord& card, const char key[CARD_KEY_LENGTH]) {
  char read[CARD_KEY_LENGTH];
  card_key_of(card, read);
  return std::memcmp(read, key, CARD_KEY_LENGTH);
}

// The cards after the shown one in key order, then from the first up to and
// with the last card at or before it, read through the export scan: no card
// is locked, and a card another program is changing is read as last written.
void find_from_shown() {
  std::string needle = folded_text(find_text);
  if (needle.empty()) return;

  char start[CARD_KEY_LENGTH];
  card_step_key(start);
  bool wrapped = false;
  int result = isam_scan_from(CARD_INDEX, start, &card_record);
  if (result == 0 && compare_key(card_record, start) == 0)
    result = isam_scan_next(CARD_INDEX, &card_record);
  for (;;) {
    if (result == ERR_NOT_FOUND && !wrapped) {
      wrapped = true;
      result = isam_scan_first(CARD_INDEX, &card_record);
      continue;
    }
    if (result != 0) break;
    if (wrapped && compare_key(card_record, start) > 0) {
      result = ERR_NOT_FOUND;
      break;
    }
    if (holds_folded(card_record, needle)) break;
    result = isam_scan_next(CARD_INDEX, &card_record);
  }
  if (result == 0) {
    card_take_shown();
    card_forget_kept_key();
    card_set_shown_current(true);
    card_show_fields();
    if (wrapped) card_show_message(CARD_MSG_WRAPPED);
    return;
  }
  card_reread_shown();
  card_check_result();
  if (result == ERR_NOT_FOUND) card_show_message(CARD_MSG_TEXT_NOT_FOUND);
}

}  // namespace

unsigned char card_fold(unsigned char c) {
  char out[SCR_FOLD_MAX];
  scr_char_fold(c, out);
  return static_cast<unsigned char>(out[0]);
}

std::string card_fold_text(const char* text, std::size_t n) {
  std::string folded(SCR_FOLD_MAX * n, '\0');
  folded.resize(fold_into(text, n, &folded[0]));
  return folded;
}

bool card_holds_text(const CardRecord& card, const char* text) {
  std::string needle = folded_text(text);
  return needle.empty() || holds_folded(card, needle);
}

void card_find_reset() { find_text[0] = '\0'; }

void card_find_text() {
  if (!ask_text()) return;
  find_from_shown();
}

void card_find_again() {
  if (strnlen(find_text, FIND_WIDTH) == 0) {
    card_find_text();
    return;
  }
  find_from_shown();
}
