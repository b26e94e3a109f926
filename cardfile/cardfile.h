// The card program: the two in-memory copies of a card, and the screens and
// commands of `orvane`. The card record itself is in card_record.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "card_ext.h"
#include "card_record.h"

// The screen copy of a card: the record's fields from last_name on, in the
// same order and widths, without record_flag. Each field lies exactly two
// bytes before its place in CardRecord, so the copies are one block move.
struct CardScreen {
  char last_name[20];
  char first_name[20];
  uint16_t card_number;
  char date_stamp[9];
  char time_stamp[9];
  char card_type;
  char list_1[9];
  char list_2[9];
  char company[20];
  char street_1[20];
  char street_2[20];
  char city[20];
  char province[3];
  char postal_code[7];
  char number_1[15];
  char notes_1[40];
  char notes_2[40];
  char street_3[20];
  char number_2[15];
  char email[41];
};

static_assert(sizeof(CardScreen) == 340, "screen copy is 340 bytes");
static_assert(offsetof(CardScreen, last_name) + 2 == offsetof(CardRecord, last_name),
              "screen copy layout");
static_assert(offsetof(CardScreen, first_name) + 2 == offsetof(CardRecord, first_name),
              "screen copy layout");
static_assert(offsetof(CardScreen, card_number) + 2 == offsetof(CardRecord, card_number),
              "screen copy layout");
static_assert(offsetof(CardScreen, date_stamp) + 2 == offsetof(CardRecord, date_stamp),
              "screen copy layout");
static_assert(offsetof(CardScreen, time_stamp) + 2 == offsetof(CardRecord, time_stamp),
              "screen copy layout");
static_assert(offsetof(CardScreen, card_type) + 2 == offsetof(CardRecord, card_type),
              "screen copy layout");
static_assert(offsetof(CardScreen, list_1) + 2 == offsetof(CardRecord, list_1),
              "screen copy layout");
static_assert(offsetof(CardScreen, list_2) + 2 == offsetof(CardRecord, list_2),
              "screen copy layout");
static_assert(offsetof(CardScreen, company) + 2 == offsetof(CardRecord, company),
              "screen copy layout");
static_assert(offsetof(CardScreen, street_1) + 2 == offsetof(CardRecord, street_1),
              "screen copy layout");
static_assert(offsetof(CardScreen, street_2) + 2 == offsetof(CardRecord, street_2),
              "screen copy layout");
static_assert(offsetof(CardScreen, city) + 2 == offsetof(CardRecord, city), "screen copy layout");
static_assert(offsetof(CardScreen, province) + 2 == offsetof(CardRecord, province),
              "screen copy layout");
static_assert(offsetof(CardScreen, postal_code) + 2 == offsetof(CardRecord, postal_code),
              "screen copy layout");
static_assert(offsetof(CardScreen, number_1) + 2 == offsetof(CardRecord, number_1),
              "screen copy layout");
static_assert(offsetof(CardScreen, notes_1) + 2 == offsetof(CardRecord, notes_1),
              "screen copy layout");
static_assert(offsetof(CardScreen, notes_2) + 2 == offsetof(CardRecord, notes_2),
              "screen copy layout");
static_assert(offsetof(CardScreen, street_3) + 2 == offsetof(CardRecord, street_3),
              "screen copy layout");
static_assert(offsetof(CardScreen, number_2) + 2 == offsetof(CardRecord, number_2),
              "screen copy layout");
static_assert(offsetof(CardScreen, email) + 2 == offsetof(CardRecord, email), "screen copy layout");

// The card's two copies in the card program, and the search target.
extern CardRecord card_record;          // buffer of every ISAM call
extern CardScreen card_screen;          // what the card screen shows and the forms edit
extern char card_key[CARD_KEY_LENGTH];  // last_name[0..3], first_name[0..3], card_number

// The number (CF_...) of the card field at a record offset, or -1.
int card_field_number(std::size_t offset);
// The extended record of the card on the screen, as read with it, and that
// card as it was read: what Update, Delete and More change against.
extern CardExt card_shown_ext;
extern CardRecord card_shown_card;
// After a read into card_record: its extended record is read too (and
// card_record again, when another user's change went past it), then
// card_from_record(). isam_error stays that of the read.
void card_take_shown();
// The screen no longer shows a card read from the set.
void card_forget_shown_ext();
// card_screen as a record (record_flag 0).
CardRecord card_screen_as_record();
// The mark in the last place of a value shown cut ("»", code page 0xAF).
constexpr unsigned char CARD_CUT_MARK = 0xAF;
// A value (UTF-8) as the screen shows it in columns: the code page's
// letters, and the cut mark in the last column when it is longer.
std::string card_fit_shown(const std::string& utf8, std::size_t columns);
// What a card field of the screen copy shows where the shown card's extended
// record holds its value otherwise (in full, a number the picture cannot
// hold): true with the text fitted to columns; false when the field shows
// its own bytes.
bool card_shown_field(int field, std::size_t columns, std::string* text);

// Blank every text field of card_screen to width - 1 and a NUL, card_type 'D';
// card_number is left as it is.
void card_clear();
// record_flag 0, then every field of card_screen into card_record.
void card_to_record();
// Every field of card_record from last_name on into card_screen.
void card_from_record();
// card_key from card_screen (never from the record buffer).
void card_make_key();

// ---------------------------------------------------------------------------
// The card screen, forms and panels, drawn in the card window.
// ---------------------------------------------------------------------------

// The six texts of the message line; each covers the previous one exactly.
constexpr const char* CARD_MSG_ADDED = "Successful Addition... ";
constexpr const char* CARD_MSG_DELETED = "Successful Deletion... ";
constexpr const char* CARD_MSG_UPDATED = "Successful Update...   ";
constexpr const char* CARD_MSG_CONFIRM = "Confirm with delete key";
constexpr const char* CARD_MSG_NOT_FOUND = "Un-successful Search...";
constexpr const char* CARD_MSG_CLEAR = "                       ";
// Find's two texts on the message line, in the same 23 columns.
constexpr const char* CARD_MSG_TEXT_NOT_FOUND = "Not found              ";
constexpr const char* CARD_MSG_WRAPPED = "Found after wrap-around";
// A form left with Ctrl-X; a rename stored; a card another user deleted
// while this one changed it.
constexpr const char* CARD_MSG_CANCELLED = "Cancelled              ";
constexpr const char* CARD_MSG_RENAMED = "Successful Rename...   ";
constexpr const char* CARD_MSG_GONE = "Deleted by another user";
constexpr int CARD_MESSAGE_WIDTH = 23;

// The version the panels show and --version prints.
constexpr const char* CARD_VERSION = "V1.2";

void card_draw_form();    // labels, notes box, empty message line
void card_show_fields();  // every value of card_screen, then clears the message line
// The forms return the key that ended them; KC_CTRL_X when the user
// cancelled, the values then put back as the form found them.
int card_search_form();  // edits first and last name
int card_add_form();     // stamps date and time, edits every field
// Stamps date and time, edits all but the names; message goes on the
// message line while the form runs.
int card_update_form(const char* message = CARD_MSG_CLEAR);
int card_rename_form();  // edits first and last name
void card_help_panel();  // waits for a key
void card_show_message(const char* text);
// The engine's few words for a code, blank-filled to the message line.
std::string card_refusal_text(int code);
void card_show_refusal(int code);
// Words longer than the message texts, over the whole message row (cut to
// its width); the next message clears them.
void card_show_words(const std::string& words);
void card_error_panel();  // shows isam_error and isam_error_file, waits, redraws the card
[[noreturn]] void card_warning_panel();  // shows the codes, waits, ends with exit code 1
// The two panels' drawing alone, without the wait.
void card_draw_error_panel();
void card_draw_warning_panel();

// Why a command failed, in words, where the engine knows (isam_error_cause):
// the error panel keeps its texts and codes, and the words go on the message
// line at the next key wait and to standard error when the program ends.
void card_note_cause();
void card_show_pending_cause();  // at the key wait: the words noted since
void card_print_causes();        // at the end: the last words noted, to stderr
// The set is open for reading only because its locks do not reach other
// machines: full_words say why (also at the end); changes are refused.
void card_set_read_only(const std::string& full_words);

// ---------------------------------------------------------------------------
// The commands. Each leaves its result in isam_error.
// ---------------------------------------------------------------------------

void card_help();
void card_add();
void card_search();
void card_next();
void card_previous();  // the card before the shown one in key order
void card_first();     // the first card of the set
void card_last();      // the last card of the set
void card_list();      // the list window; Enter makes the chosen card current
// The list one key at a time (card_list is these with the key reads): opens
// the window on the first page, 0 or -1; runs one key, true when the list
// has closed (Enter, Esc, or a failed read after its panel).
int card_list_open();
bool card_list_key(int key);
void card_find_text();   // asks for a text, then finds the next card holding it
void card_find_again();  // finds the next card holding the last text asked for
void card_delete();
void card_update();
void card_rename();  // F4: new names for the shown card, which moves to its new key
// The one change a rename makes: the card with card_screen's names
// rewritten, moved by the engine to its new key with its card number and
// stamps. Whatever else is kept under the card's key moves with it here.
// 0 or the code left in isam_error.
int card_store_rename();
// F3: the More window of the shown card's extended record: every item as
// "kind: value"; Enter edits, Ins adds a line of a kind from a list, Del
// removes one, Esc stores with the card and closes.
void card_more();
// The More window one key at a time (card_more is these with the key reads):
// opens it, 0 or -1 (no card shown, or the set has no extended records: the
// message line says so); runs one key, true once the window has closed.
int card_more_open();
bool card_more_key(int key);
// What the user sees after a rewrite of the shown card (More) with its
// result: the card as stored now and the message; or the panel, and after
// a refusal because another user changed or deleted the card, the card as
// stored now (or the words that it is gone).
void card_after_update(int result);
// Turns isam_error after a command into what the user sees: nothing, the
// error panel, or the warning panel (which ends the program). True when
// the error panel was shown.
bool card_check_result();

// Forgets which card is the engine's current one (start of a run).
void card_reset_state();

// Whether the card on the screen is the engine's current record of the data
// file, the one Update rewrites and Delete deletes.
bool card_shown_is_current();
void card_set_shown_current(bool current);

// ---------------------------------------------------------------------------
// Browse reads: read-only steps through the index, each with the lock calls
// of every ISAM step (locking on, the read into card_record, locking off).
// ---------------------------------------------------------------------------

// Switches record locking on for a read that no change follows: shared
// record locks, so readers never refuse each other and wait for a writer.
int card_browse_lock();

enum class CardRead { exact, at_least, at_most, first, last, next, previous };
// One browse read into card_record; 0, or the code left in isam_error (the
// locks are then left to the command loop, as after any failed step).
int card_browse_read(CardRead how, const char* key);
// Releases the locks a failed read left; isam_error keeps its code.
void card_release_failed_read();
// The key the steps start from: the shown card's, or after a Delete the
// deleted card's.
void card_step_key(char key[CARD_KEY_LENGTH]);
void card_keep_deleted_key();  // Delete: the steps go on from the deleted card
void card_forget_kept_key();   // a command put another card on the screen
bool card_key_is_kept();       // the steps go on from a deleted card
// The card after (forward) or before the given key into card_record: after
// the card with that key, or, when it is gone, after where it stood.
// found_key tells whether the card with the key was read.
int card_step_from(const char key[CARD_KEY_LENGTH], bool forward, bool* found_key);
// Makes the shown card the engine's current record again after reads of other
// cards; when it is gone, no card is current.
void card_reread_shown();

// Folds a code page character for find: upper case, accents taken off; the
// first character where the fold gives two (ß: "SS").
unsigned char card_fold(unsigned char c);
// The first n characters of text folded for find, each as the code page folds it.
std::string card_fold_text(const char* text, std::size_t n);
// Whether any field of the card holds the text (trailing blanks aside),
// ignoring case and accents; an empty text is held by every card.
bool card_holds_text(const CardRecord& card, const char* text);
// Forgets the text of the last find (start of a run).
void card_find_reset();

// Through the cards whose last name begins with a letter that folds as
// initial does (each such letter's cards in key order), or through every
// card when initial is 0: the first card match takes is left in card_record,
// the engine's current record, and its key in key. 0, ERR_NOT_FOUND, or
// the code of a read that failed.
int card_scan_initial(unsigned char initial, const std::function<bool(const CardRecord&)>& match,
                      char key[CARD_KEY_LENGTH]);
// Search by the names in card_screen: the card with exactly those names;
// else the first whose names are those, case and accents aside; else the
// first whose names begin with them so. 0 with the card read into
// card_record as the engine's current record; ERR_NOT_FOUND, or a read's code.
int card_find_names();

// The parameter file start-up opens: ORVANE.DDL, or DIR/ORVANE.DDL when
// the program was given a folder.
extern std::string card_param_path;

// Start-up: screen, card window, colours, the file set (the warning panel
// when it cannot be opened), help panel, card screen, generator seeded.
void card_start();
// Reads and runs commands until F10 (or a hang-up or termination signal).
void card_command_loop();
// Shut-down: closes the file set, restores what start-up changed; exit code 0.
int card_finish();
// The whole program: --help and --version, the folder of the set, else
// start-up, command loop, shut-down. Returns the exit code; the warning
// panel and fatal engine errors end the process instead.
int card_main(int argc, char** argv);
