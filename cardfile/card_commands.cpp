// The record commands of the card program and the ISAM steps they are made of.
#include "cardfile.h"
#include "isam.h"
#include "screen.h"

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
// releases what was left.
// The changes go through the extended card, which locks as a step does
// (locking on, the change, every lock released) and changes the card's
// extended record with it.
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

// The screen copy, in card_record, in place of the shown card; what the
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

}  // namespace

void card_show_stored() {
  int16_t error = isam_error, file = isam_error_file;
  isam_lock(ISAM_LOCK_OFF);
  card_make_key();
  int rc = isam_lock(ISAM_LOCK_ON_CHECKED) == 0 ? isam_read_eq(CARD_INDEX, card_key, &card_record)
                                                : isam_error;
  isam_lock(ISAM_LOCK_OFF);
  shown_is_current = rc == 0;
  if (rc == 0) card_take_shown();
  card_show_fields();
  if (rc != 0) card_show_message(CARD_MSG_NOT_FOUND);
  isam_error = error;
  isam_error_file = file;
}

void card_seed_numbers(uint32_t seed) { number_state = seed; }

int card_next_number() {
  number_state = number_state * 214013u + 2531011u;
  return static_cast<int>((number_state >> 16) & 0x7FFF);
}

void card_reset_state() {
  shown_is_current = false;
  card_forget_kept_key();
  card_find_reset();
}

bool card_shown_is_current() { return shown_is_current; }

void card_set_shown_current(bool current) { shown_is_current = current; }

void card_check_result() {
  switch (isam_error) {
    case 0:
    case ERR_KEY_NOT_FOUND:
    case ERR_NO_CURRENT:
    case ERR_NOT_FOUND:
      return;
    case ERR_WRITE:
      card_warning_panel();
    default:
      card_error_panel();
  }
}

void card_help() {
  card_help_panel();
  card_draw_form();
  card_show_fields();
}

void card_add() {
  shown_is_current = false;  // the screen copy becomes the new card
  card_forget_kept_key();
  card_forget_shown_ext();
  card_clear();
  card_add_form();  // however the form is left, the card is stored
  // A hang-up or termination signal ends the form with Esc; the program
  // leaves at this key wait and stores nothing half-typed.
  if (kbd_quit_requested()) return;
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
  card_check_result();
}

void card_search() {
  shown_is_current = false;  // both copies are blanked for the target
  card_forget_kept_key();
  card_forget_shown_ext();
  card_clear();
  // Number 0 puts the target before every card with the typed names, so the
  // first of them is found whatever card was shown before.
  card_screen.card_number = 0;
  card_to_record();
  card_show_fields();
  card_search_form();  // Esc still searches with what the names hold
  if (kbd_quit_requested()) return;
  shown_is_current = card_find() == 0;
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
  if (shown_is_current)
    card_remove();
  else
    refuse_no_current();
  shown_is_current = false;
  card_keep_deleted_key();
  card_check_result();
  if (isam_error == ERR_RECORD_CHANGED) {
    card_show_stored();
    return;
  }
  card_forget_shown_ext();
  card_clear();
  card_to_record();
  card_show_fields();  // a blank card that still carries the deleted card's number
  if (isam_error == 0) card_show_message(CARD_MSG_DELETED);
}

void card_update() {
  card_update_form();
  if (kbd_quit_requested()) return;
  card_to_record();
  int result;
  if (shown_is_current) {
    result = card_rewrite();
  } else {
    refuse_no_current();
    result = isam_error;
  }
  card_after_update(result);
}

void card_after_update(int result) {
  if (result == 0) {
    card_take_shown();
    card_show_fields();
    card_show_message(CARD_MSG_UPDATED);
  }
  card_check_result();
  if (result == ERR_RECORD_CHANGED) card_show_stored();
}
