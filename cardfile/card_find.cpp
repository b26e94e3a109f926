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

void find_from_shown() {
  if (folded_text(find_text).empty()) return;
  const char* text = find_text;

  char start[CARD_KEY_LENGTH];
  card_step_key(start);
  // Past the last card the search goes on from the first, up to and with
  // the last card at or before where it began (its key in stop).
  bool wrapped = false;
  char stop[CARD_KEY_LENGTH];
  bool found_start;
  int result = card_step_from(start, true, &found_start);
  for (;;) {
    if (result == ERR_NOT_FOUND && !wrapped) {
      wrapped = true;
      isam_lock(ISAM_LOCK_OFF);
      result = card_browse_read(CardRead::at_most, start);
      if (result != 0) break;
      card_key_of(card_record, stop);
      isam_lock(ISAM_LOCK_OFF);
      result = card_browse_read(CardRead::first, nullptr);
      continue;
    }
    if (result != 0) break;
    if (card_holds_text(card_record, text)) break;
    if (wrapped) {
      char key[CARD_KEY_LENGTH];
      card_key_of(card_record, key);
      if (std::memcmp(key, stop, CARD_KEY_LENGTH) == 0) {
        result = ERR_NOT_FOUND;
        break;
      }
    }
    result = card_browse_read(CardRead::next, nullptr);
  }
  if (result == 0) {
    card_from_record();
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
  std::string folded;
  for (std::size_t i = 0; i < n; ++i) {
    char out[SCR_FOLD_MAX];
    folded.append(
        out, static_cast<std::size_t>(scr_char_fold(static_cast<unsigned char>(text[i]), out)));
  }
  return folded;
}

bool card_holds_text(const CardRecord& card, const char* text) {
  std::string needle = folded_text(text);
  if (needle.empty()) return true;
  const char* base = reinterpret_cast<const char*>(&card);
  for (const CardFormField& f : card_form_fields) {
    std::string value = card_fold_text(base + f.offset, strnlen(base + f.offset, f.width - 1));
    if (value.find(needle) != std::string::npos) return true;
  }
  return false;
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
