// Browsing in key order: the reads that change nothing, and the stepping
// commands (Space, Up, Down, PgUp, PgDn, Home, End) built on them.
#include "cardfile.h"
#include "isam.h"

#include <cstring>

namespace {

// After a Delete the screen shows a blank card, but the steps go on from
// the card that was deleted.
char kept_key[CARD_KEY_LENGTH];
bool key_kept = false;

int read_once(CardRead how, const char* key) {
  switch (how) {
    case CardRead::exact:
      return isam_read_eq(CARD_INDEX, key, &card_record);
    case CardRead::at_least:
      return isam_read_ge(CARD_INDEX, key, &card_record);
    case CardRead::at_most:
      return isam_read_le(CARD_INDEX, key, &card_record);
    case CardRead::first:
      return isam_read_first(CARD_INDEX, &card_record);
    case CardRead::last:
      return isam_read_last(CARD_INDEX, &card_record);
    case CardRead::next:
      return isam_read_next(CARD_INDEX, &card_record);
    case CardRead::previous:
      return isam_read_prev(CARD_INDEX, &card_record);
  }
  return isam_error;
}

// Shows what a step read, or keeps the shown card with the message.
// found_shown: the step began by reading the shown card itself, which then
// stays the current record even when no card follows it.
void show_step(int result, bool found_shown) {
  if (result == 0) {
    card_take_shown();
    card_forget_kept_key();
  }
  card_set_shown_current(result == 0 || (found_shown && result == ERR_NOT_FOUND));
  card_check_result();
  card_show_fields();
  if (isam_error != 0) card_show_message(CARD_MSG_NOT_FOUND);
}

void step(bool forward) {
  char key[CARD_KEY_LENGTH];
  card_step_key(key);
  bool found_shown;
  int result = card_step_from(key, forward, &found_shown);
  show_step(result, found_shown);
}

void to_end(CardRead how) { show_step(card_browse_read(how, nullptr), false); }

}  // namespace

int card_browse_lock() { return isam_lock(ISAM_LOCK_READ); }

void card_release_failed_read() {
  int16_t error = isam_error, file = isam_error_file;
  isam_lock(ISAM_LOCK_OFF);
  isam_error = error;
  isam_error_file = file;
}

int card_browse_read(CardRead how, const char* key) {
  if (card_browse_lock() != 0) return isam_error;
  if (read_once(how, key) != 0) return isam_error;
  isam_lock(ISAM_LOCK_OFF);
  return 0;
}

void card_step_key(char key[CARD_KEY_LENGTH]) {
  if (key_kept) {
    std::memcpy(key, kept_key, CARD_KEY_LENGTH);
    return;
  }
  card_make_key();
  std::memcpy(key, card_key, CARD_KEY_LENGTH);
}

void card_keep_deleted_key() {
  card_step_key(kept_key);
  key_kept = true;
}

void card_forget_kept_key() { key_kept = false; }

bool card_key_is_kept() { return key_kept; }

int card_step_from(const char key[CARD_KEY_LENGTH], bool forward, bool* found_key) {
  *found_key = false;
  int result = card_browse_read(CardRead::exact, key);
  if (result == 0) {
    *found_key = true;
    return card_browse_read(forward ? CardRead::next : CardRead::previous, nullptr);
  }
  if (result != ERR_NOT_FOUND) return result;
  // The card is gone (or there never was one: ten zero bytes at start-up):
  // the step lands on its neighbour where it stood in key order.
  isam_lock(ISAM_LOCK_OFF);
  return card_browse_read(forward ? CardRead::at_least : CardRead::at_most, key);
}

void card_reread_shown() {
  if (!card_shown_is_current()) return;
  // The command's own result stays what the user is told about.
  int16_t error = isam_error, file = isam_error_file;
  isam_lock(ISAM_LOCK_OFF);  // whatever a failed read before it left
  card_make_key();
  card_set_shown_current(card_browse_read(CardRead::exact, card_key) == 0);
  isam_lock(ISAM_LOCK_OFF);
  isam_error = error;
  isam_error_file = file;
}

void card_next() { step(true); }

void card_previous() { step(false); }

void card_first() { to_end(CardRead::first); }

void card_last() { to_end(CardRead::last); }
