// Start-up, the command loop and shut-down of the card program.
#include "card_args.h"
#include "cardfile.h"
#include "forms.h"
#include "isam.h"
#include "screen.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Runs the card program from its arguments to its exit status. An option that only prints is
// answered before the terminal is touched; otherwise start-up opens the window and then the file
// set, the loop turns keys into card commands, and shut-down closes the set before giving back the
// display settings. The settings replaced at start-up wait in one shared record until then. A set
// that fails to open or close ends the process from the warning panel.
const char WINDOW_TITLE[] = "[ ORVANE ]";
const char FATAL_FORMAT[] = "\nORVANE Fatal Error #%d.";

constexpr int CARD_WINDOW_FLAGS =
    WF_BORDER | WF_SHOWN | WF_CURSOR | WF_CONTROL | WF_STYLE_SINGLE_DOUBLE | WF_EFFECT_EXPLODE;
static_assert(CARD_WINDOW_FLAGS == 0x20CE, "card window flags");

// What start-up changed and shut-down gives back.
struct Saved {
  // Both coordinates packed in one int, the first in the high byte: 12 and 17 would be 0x0C11,
  // which restore splits back into 12 and 17.
  int message_pos;
  int text_color, active_color, field_color;
};

void restore(const Saved& saved) {
  form_set_message_pos(static_cast<int16_t>(saved.message_pos >> 8),
                       static_cast<int16_t>(saved.message_pos & 0xFF));
  scr_set_color(COLOR_KIND_TEXT, saved.text_color);
  scr_set_color(COLOR_KIND_ACTIVE, saved.active_color);
  scr_set_color(COLOR_KIND_FIELD, saved.field_color);
}

Saved saved;

const char USAGE[] = "Usage: orvane [DIR]\n";

// What the command line asks: the two options a Linux user tries first, or
// the folder of the set. -1 to go on and start, else the exit code.
int handle_arguments(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf(
        "%s"
        "Full-screen card file: browse, search, add, update, rename and delete\n"
        "name-and-address cards. Works on the card file set in DIR, or in the\n"
        "current directory: the one that holds %s.\n"
        "Keys: F1 help, F2 move the window, F4 rename, F6 add, F7 search,\n"
        "F8 delete, F9 update, Space or Down next card, Up previous card,\n"
        "Home first, End last, L or F5 list of cards, F or / find a text,\n"
        "n find again, F3 more of the card (every number, address and value in\n"
        "full), F10 exit. In a form Ctrl-X cancels: nothing is stored.\n",
        USAGE, CARD_PARAM_FILE);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("orvane %s\n", CARD_VERSION);
    return 0;
  }
  return card_folder_argument(argc, argv, "orvane", USAGE, &card_param_path);
}

}  // namespace

std::string card_param_path = CARD_PARAM_FILE;

void card_command_loop() {
  for (;;) {
    // Whatever a failed step left is released before the user is asked.
    isam_lock(ISAM_LOCK_OFF);
    card_show_pending_cause();
    int key = kbd_getkey();
    if (kbd_quit_requested()) return;
    switch (key) {
      case KC_F1:
      case 'H':
      case 'h':
        card_help();
        break;
      case KC_F6:
      case 'A':
      case 'a':
        card_add();
        break;
      case KC_F7:
      case 'S':
      case 's':
        card_search();
        break;
      case KC_F8:
      case 'D':
      case 'd':
        card_delete();
        break;
      case KC_F9:
      case 'U':
      case 'u':
        card_update();
        break;
      case KC_F4:
        card_rename();
        break;
      case ' ':
      case KC_DOWN:
      case KC_PGDN:
        card_next();
        break;
      case KC_UP:
      case KC_PGUP:
        card_previous();
        break;
      case KC_HOME:
        card_first();
        break;
      case KC_END:
        card_last();
        break;
      case KC_F5:
      case 'L':
      case 'l':
        card_list();
        break;
      case KC_F3:
        card_more();
        break;
      case 'F':
      case 'f':
      case '/':
        card_find_text();
        break;
      case 'n':
        card_find_again();
        break;
      case KC_F10:
        return;
      default:
        break;
    }
    if (kbd_quit_requested()) return;
  }
}

void card_start() {
  std::memset(&card_record, 0, sizeof card_record);
  std::memset(&card_screen, 0, sizeof card_screen);
  std::memset(card_key, 0, sizeof card_key);
  card_reset_state();

  scr_init(1);
  if (win_open(3, 10, 18, 67, WINDOW_TITLE, CARD_WINDOW_FLAGS, 0, 0, 1, ' ') == -1)
    terminal_error("ORVANE : Out Of Memory.");

  scr_clear();
  saved.message_pos = form_set_message_pos(12, 17);
  saved.text_color = scr_set_color(COLOR_KIND_TEXT, 0x1E);
  saved.active_color = scr_set_color(COLOR_KIND_ACTIVE, 0x70);
  saved.field_color = scr_set_color(COLOR_KIND_FIELD, 0x1F);

  isam_fatal_format = FATAL_FORMAT;
  isam_fatal_hook = scr_restore_terminal;
  if (isam_open(card_param_path.c_str()) != 0) {
    // Where locks stay on each machine the cards can still be browsed.
    std::string why = isam_cause_text(isam_error_cause);
    if (isam_error_cause != ISAM_CAUSE_LOCKS_LOCAL || isam_open_read(card_param_path.c_str()) != 0)
      card_warning_panel();
    card_set_read_only(why);
  }

  card_help_panel();
  card_draw_form();
  card_seed_numbers(1000);
}

int card_finish() {
  if (isam_close() != 0) card_warning_panel();
  restore(saved);
  scr_shutdown(1);
  card_print_causes();
  return 0;
}

int card_main(int argc, char** argv) {
  if (int code = handle_arguments(argc, argv); code >= 0) return code;
  // A write beyond the file-size limit is to fail as a write error (the
  // warning panel) rather than kill the program with the terminal raw.
  std::signal(SIGXFSZ, SIG_IGN);
  card_start();
  if (!kbd_quit_requested()) card_command_loop();
  return card_finish();
}
