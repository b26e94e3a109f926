// The record commands of the card program and the ISAM steps they are made of.
#include "cardfile.h"
#include "isam.h"
#include "screen.h"

#include <cstring>

namespace {

uint32_t number_state;

// Update and Delete act on the engine's current record of the data file.
// That record is the card on the screen only after a successful read or add;
// after a Delete, a failed Add or a failed Search it is another card, or a
// freed slot, or card_record no longer holds it. Rewriting or deleting then
// would corrupt the data file or its index, so both commands refuse as with
// no current record.
bool shown_is_current = false;

// Each step switches record locking on and, only when every call succeeded,
// releases the locks; a failure returns at once and the command loop
// releases what was left. The changes go through the extended card, which
// locks the same way and changes the card's extended record with it.
int card_store_new() { return card_ext_add(&card_record, CardExt()); }

int card_find() {
  card_make_key();
  if (isam_lock(ISAM_LOCK_ON_CHECKED) != 0) return isam_error;
  if (isam_read_ge(CARD_INDEX, card_key, &card_record) != 0) return isam_error;
  isam_lock(ISAM_LOCK_OFF);
  card_take_shown();
  return 0;
}

int card_remove() { return card_ext_delete(card_shown_card, card_shown_ext); }

// The screen copy, in card_record, in place of the shown card (moved to a
// new key when its names changed, its extended record with it); what the
// extended record holds for a field the user changed gives way to the
// typed value.
int card_rewrite() {
  CardExt next = card_shown_ext;
  card_ext_drop_changed(card_record, card_shown_card, &next);
  return card_ext_rewrite(card_shown_card, card_shown_ext, &card_record, next);
}

// The refusal of Update and Delete, reported like the engine's own.
void refuse_no_current() {
  isam_error = ERR_NO_CURRENT;
  isam_error_file = CARD_DATA_FILE;
}

// What a cancelled form gives back: the card as the screen showed it and
// whether it was the engine's current record.
struct ShownCard {
  CardRecord record;
  CardScreen screen;
  bool current;
  CardRecord shown_card;
  CardExt shown_ext;
};

ShownCard keep_shown() {
  return {card_record, card_screen, shown_is_current, card_shown_card, card_shown_ext};
}

void put_back(const ShownCard& shown) {
  card_record = shown.record;
  card_screen = shown.screen;
  shown_is_current = shown.current;
  card_shown_card = shown.shown_card;
  card_shown_ext = shown.shown_ext;
}

// Ctrl-X: the card as it was before the form, and the word for it.
void cancel(const ShownCard& before) {
  put_back(before);
  card_show_fields();
  card_show_message(CARD_MSG_CANCELLED);
}

// Whether two versions of a card differ only in their names: the card
// another user renamed and did not change otherwise.
bool same_but_names(const CardRecord& a, const CardRecord& b) {
  constexpr std::size_t from = offsetof(CardRecord, card_number);
  return std::memcmp(reinterpret_cast<const char*>(&a) + from,
                     reinterpret_cast<const char*>(&b) + from, sizeof(CardRecord) - from) == 0;
}

// After a change refused because another user changed the card since it
// was read (was: the version read): the card as it is stored now into
// card_record, the engine's current record again. By the shown card's key,
// or when no card has it, the same card under new names. 0; ERR_NOT_FOUND
// when it is gone, or a read's code. isam_error keeps the refusal.
int reread_changed(const CardRecord& was) {
  int16_t error = isam_error, file = isam_error_file;
  isam_lock(ISAM_LOCK_OFF);
  card_make_key();
  int rc = card_browse_read(CardRead::exact, card_key);
  if (rc == ERR_NOT_FOUND) {
    isam_lock(ISAM_LOCK_OFF);
    char key[CARD_KEY_LENGTH];
    rc = card_scan_initial(
        0, [&](const CardRecord& card) { return same_but_names(card, was); }, key);
  }
  isam_lock(ISAM_LOCK_OFF);
  shown_is_current = rc == 0;
  isam_error = error;
  isam_error_file = file;
  return rc;
}

// The screen after a change refused because another user changed or
// deleted the card, from what reread_changed gave: the card as stored now,
// or a blank card when it is gone (the steps go on from where it stood),
// and the words for it.
void show_reread(int rc) {
  if (rc == 0) {
    card_take_shown();
    card_show_fields();
    card_show_refusal(ERR_RECORD_CHANGED);
    return;
  }
  if (rc == ERR_NOT_FOUND) {
    card_keep_deleted_key();
    card_forget_shown_ext();
    card_clear();
    card_show_fields();
    card_show_message(CARD_MSG_GONE);
    return;
  }
  card_show_fields();
  card_show_message(CARD_MSG_NOT_FOUND);
}

// The user's values of a card another user deleted while they updated it,
// which the next Add starts from while the steps go on from where it stood.
CardScreen refill;
bool refill_ready = false;
char refill_key[CARD_KEY_LENGTH];

void keep_refill(const CardScreen& typed) {
  refill = typed;
  card_step_key(refill_key);
  refill_ready = true;
}

bool take_refill() {
  if (!refill_ready) return false;
  refill_ready = false;
  char key[CARD_KEY_LENGTH];
  card_step_key(key);
  if (!card_key_is_kept() || std::memcmp(key, refill_key, CARD_KEY_LENGTH) != 0) return false;
  uint16_t number = card_screen.card_number;
  card_screen = refill;
  card_screen.card_number = number;
  return true;
}

// The update form's fields that the user changed (typed differs from base)
// carried onto the stored card in card_screen.
void merge_typed(const CardScreen& base, const CardScreen& typed) {
  const char* b = reinterpret_cast<const char*>(&base);
  const char* t = reinterpret_cast<const char*>(&typed);
  char* s = reinterpret_cast<char*>(&card_screen);
  for (int i = CARD_FORM_NAME_FIELDS; i < CARD_FORM_FIELD_COUNT; ++i) {
    // The screen copy lies two bytes before the record's fields.
    std::size_t at = card_form_fields[i].offset - offsetof(CardRecord, last_name);
    std::size_t width = card_form_fields[i].width;
    if (std::memcmp(b + at, t + at, width) != 0) std::memcpy(s + at, t + at, width);
  }
}

}  // namespace

void card_seed_numbers(uint32_t seed) { number_state = seed; }

int card_next_number() {
  number_state = number_state * 214013u + 2531011u;
  return static_cast<int>((number_state >> 16) & 0x7FFF);
}

void card_reset_state() {
  shown_is_current = false;
  refill_ready = false;
  card_forget_kept_key();
  card_find_reset();
}

bool card_shown_is_current() { return shown_is_current; }

void card_set_shown_current(bool current) { shown_is_current = current; }

bool card_check_result() {
  switch (isam_error) {
    case 0:
    case ERR_KEY_NOT_FOUND:
    case ERR_NO_CURRENT:
    case ERR_NOT_FOUND:
      return false;
    case ERR_WRITE:
      card_warning_panel();
    default:
      card_error_panel();
      return true;
  }
}

void card_help() {
  card_help_panel();
  card_draw_form();
  card_show_fields();
}

void card_add() {
  ShownCard before = keep_shown();
  card_forget_shown_ext();
  card_clear();
  take_refill();
  int key = card_add_form();  // Enter or Esc store the card, Ctrl-X cancels
  // A hang-up or termination signal ends the form with Esc; the program
  // leaves at this key wait and stores nothing half-typed.
  if (kbd_quit_requested()) return;
  if (key == KC_CTRL_X) {
    cancel(before);
    return;
  }
  shown_is_current = false;  // the screen copy becomes the new card
  card_forget_kept_key();
  card_to_record();
  card_record.card_type = 'D';

  // Card numbers r + 1, r + 2, ... (modulo 65536) until one makes the key
  // unique. Once all 65536 are taken for these names the duplicate code is
  // reported instead of trying forever.
  uint16_t n = static_cast<uint16_t>(card_next_number() + 1);
  int result;
  long tries = 0;
  do {
    card_record.card_number = n;
    card_screen.card_number = n;
    result = card_store_new();
    ++n;
  } while (result == ERR_DUPLICATE_KEY && ++tries < 65536);

  shown_is_current = result == 0;
  if (result == 0) {
    card_take_shown();
    card_show_message(CARD_MSG_ADDED);
  }
  if (card_check_result()) card_show_refusal(result);
}

void card_search() {
  ShownCard before = keep_shown();
  card_forget_shown_ext();
  card_clear();
  // Number 0 puts the target before every card with the typed names, so the
  // first of them is found whatever card was shown before.
  card_screen.card_number = 0;
  card_to_record();
  card_show_fields();
  int key = card_search_form();  // Esc still searches with what the names hold
  if (kbd_quit_requested()) return;
  if (key == KC_CTRL_X) {
    cancel(before);
    return;
  }
  shown_is_current = false;  // both copies were blanked for the target
  card_forget_kept_key();
  // The names as typed, else case and accents aside; else the first card at
  // or after them in key order.
  int result = card_find_names();
  if (result == 0) {
    card_take_shown();
    isam_error = 0;
  } else if (result == ERR_NOT_FOUND) {
    isam_lock(ISAM_LOCK_OFF);
    result = card_find();
  }
  shown_is_current = result == 0;
  card_check_result();
  card_show_fields();
  if (isam_error != 0) card_show_message(CARD_MSG_NOT_FOUND);
}

void card_delete() {
  card_show_message(CARD_MSG_CONFIRM);
  isam_error = 0;
  int key = kbd_getkey();
  if (kbd_quit_requested() || (key != 'D' && key != 'd' && key != KC_F8)) {
    card_show_message(CARD_MSG_CLEAR);
    return;
  }
  refill_ready = false;
  CardRecord was = card_record;
  if (shown_is_current)
    card_remove();
  else
    refuse_no_current();
  shown_is_current = false;
  bool panel = card_check_result();
  if (isam_error == ERR_RECORD_CHANGED) {
    show_reread(reread_changed(was));
    return;
  }
  card_keep_deleted_key();
  card_forget_shown_ext();
  card_clear();
  card_to_record();
  card_show_fields();  // a blank card that still carries the deleted card's number
  if (isam_error == 0) card_show_message(CARD_MSG_DELETED);
  if (panel) card_show_refusal(isam_error);
}

void card_update() {
  ShownCard before = keep_shown();  // what Ctrl-X gives back
  std::string message = CARD_MSG_CLEAR;
  for (;;) {
    int key = card_update_form(message.c_str());
    if (kbd_quit_requested()) return;
    if (key == KC_CTRL_X) {
      cancel(before);
      return;
    }
    card_to_record();
    int result;
    if (shown_is_current) {
      result = card_rewrite();
    } else {
      refuse_no_current();
      result = isam_error;
    }
    if (result == 0) {
      // Shown again with what its extended record holds now.
      card_take_shown();
      card_show_fields();
      card_show_message(CARD_MSG_UPDATED);
    }
    bool panel = card_check_result();
    if (result != ERR_RECORD_CHANGED) {
      if (panel) card_show_refusal(result);
      return;
    }
    // Another user changed the card since it was read: the form again on
    // the card as stored now, with the fields this user changed holding
    // this user's values. Esc stores that, Ctrl-X keeps the stored card.
    CardScreen base = before.screen, typed = card_screen;
    int rc = reread_changed(before.record);
    if (rc != 0) {
      if (rc == ERR_NOT_FOUND) keep_refill(typed);  // F6 adds it again
      show_reread(rc);
      return;
    }
    card_take_shown();
    before = keep_shown();
    merge_typed(base, typed);
    card_show_fields();
    message = card_refusal_text(ERR_RECORD_CHANGED);
  }
}

void card_rename() {
  if (!shown_is_current) {
    refuse_no_current();  // nothing to rename; not shown, as for Update
    return;
  }
  ShownCard before = keep_shown();
  int key = card_rename_form();
  if (kbd_quit_requested()) return;
  if (key == KC_CTRL_X) {
    cancel(before);
    return;
  }
  int result = card_store_rename();
  if (result == 0) {
    card_forget_kept_key();
    card_take_shown();
    card_show_fields();
    card_show_message(CARD_MSG_RENAMED);
    return;
  }
  // Refused (the new names make a key another card has, or another user
  // changed the card): the card under the names it is stored with.
  put_back(before);
  bool panel = card_check_result();  // the panel redraws the card
  if (result == ERR_RECORD_CHANGED) {
    show_reread(reread_changed(before.record));
    return;
  }
  if (!panel) card_show_fields();
  card_show_refusal(result);
}

int card_store_rename() {
  card_to_record();
  return card_rewrite();
}

void card_after_update(int result) {
  if (result == 0) {
    card_take_shown();
    card_show_fields();
    card_show_message(CARD_MSG_UPDATED);
  }
  bool panel = card_check_result();
  if (result == ERR_RECORD_CHANGED) {
    show_reread(reread_changed(card_shown_card));
    return;
  }
  if (panel) card_show_refusal(result);
}
