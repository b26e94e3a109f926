// Start-up, the menu loop, one export and shut-down of the extraction tool.
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "card_args.h"
#include "forms.h"
#include "isam.h"
#include "messages.h"
#include "peltro.h"
#include "screen.h"

CardRecord xtr_record;

namespace {

const char WINDOW_TITLE[] = "[ PELTRO ]";
const char FATAL_FORMAT[] = "\nvembra fatal error #%d.";

constexpr int TOOL_WINDOW_FLAGS =
    WF_BORDER | WF_SHOWN | WF_CURSOR | WF_CONTROL | WF_STYLE_SINGLE_DOUBLE | WF_EFFECT_NONE;
static_assert(TOOL_WINDOW_FLAGS == 0xCE, "tool window flags");
constexpr int TOOL_SCHEME = 1;

constexpr int GO_ON = -1;  // xtr_export / xtr_menu_loop: the tool has not ended

// The parameter file of the set: in the current folder, or in the one given.
std::string param_path = CARD_PARAM_FILE;
const char USAGE[] = "Usage: peltro [DIR]\n";

// What start-up changed and shut-down gives back.
struct Saved {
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

constexpr int KEY_CTRL_C = 3;  // raw mode delivers it as a key

// Why the tool ends early, said on stderr once the terminal is back.
std::string exit_note;

void note_exit(const std::string& text) { exit_note = "peltro: " + text + "\n"; }

void restore_terminal_and_say_why() {
  scr_restore_terminal();
  if (!exit_note.empty()) std::fputs(xtr_printable(exit_note).c_str(), stderr);
  exit_note.clear();
}

// Ends the tool at once with code: the screen keeps what it shows, the set
// is let go and the terminal is given back.
int end_at_once(int code) {
  isam_lock(ISAM_LOCK_OFF);
  isam_close();
  restore_terminal_and_say_why();
  return code;
}

std::string engine_text() { return xtr_isam_text(isam_error, isam_error_file); }

void note_open_failure() {
  struct stat st;
  if (isam_error == ERR_PARAM_OPEN && lstat(param_path.c_str(), &st) != 0 && errno == ENOENT) {
    std::string dir = card_folder_of(param_path);
    note_exit((dir == "." ? std::string("this folder") : dir) + " holds no card file set (no " +
              CARD_PARAM_FILE + "); make one with: cardset init " + card_shell_word(dir));
  } else {
    note_exit(param_path + ": cannot open the card file set: " + engine_text());
  }
}

// --help, --version, or the folder of the set: -1 to go on, else the exit code.
int handle_arguments(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf(
        "%s"
        "Writes every card of the card file to a text file, in key order.\n"
        "Works on the card file set in DIR, or in the current directory: the\n"
        "one that holds %s. The file is written in the current directory.\n"
        "Keys: F1 help, F2 move the window, F3 Ascii (one field per line),\n"
        "F4 Comma (one line per card), F5 Mail (address labels),\n"
        "F10 or Ctrl-C exit; Ctrl-X in the name entry cancels the export.\n"
        "Exit status: 0 done, 1 the card file cannot be read (or holds no\n"
        "card) or the command line is wrong, 2 the output file cannot be\n"
        "created or written; on 1 and 2 a line on standard error says why.\n"
        "See peltro(1).\n",
        USAGE, CARD_PARAM_FILE);
    return XTR_EXIT_OK;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("peltro %s\n", XTR_VERSION_LABEL + 1);
    return XTR_EXIT_OK;
  }
  return card_folder_argument(argc, argv, "peltro", USAGE, &param_path);
}

}  // namespace

int xtr_export(int layout) {
  int key = xtr_enter_name();
  if (kbd_quit_requested()) return GO_ON;  // SIGHUP/SIGTERM: leave, write nothing
  if (key == KC_CTRL_X) {
    xtr_show_message(XTR_MSG_CANCELLED);
    return GO_ON;
  }

  char path[XTR_NAME_SIZE];
  bool named = xtr_file_system_name(xtr_file_name, path, sizeof path) == 0;
  const std::string name = named ? path : "";
  if (xtr_read_first(&xtr_record) != 0) {
    std::string nothing = named ? "; nothing written to " + name : "";
    if (isam_error == ERR_NOT_FOUND)
      note_exit("the card file holds no card" + nothing);
    else
      note_exit("the first card cannot be read: " + engine_text() + nothing);
    return XTR_EXIT_FAILED;
  }
  if (!named) {
    note_exit("the output file name is blank; nothing written");
    return XTR_EXIT_NO_FILE;
  }
  switch (xtr_export_file(layout, param_path.c_str(), path, &xtr_record)) {
    case XTR_OK:
      break;
    case XTR_READ_FAILED:
      note_exit("a card cannot be read: " + engine_text() + "; the export to " + name +
                " was not finished");
      return XTR_EXIT_FAILED;
    case XTR_CANNOT_CREATE: {
      int error = errno;  // the check below looks the name up again
      if (xtr_is_set_file(param_path.c_str(), path))
        note_exit(name + " is a file of the card file set; not overwritten");
      else
        note_exit(name + ": cannot create: " + std::strerror(error));
      return XTR_EXIT_NO_FILE;
    }
    default:
      note_exit(name + ": write failed: " + std::strerror(errno));
      return XTR_EXIT_NO_FILE;
  }
  xtr_show_done();
  return GO_ON;
}

int xtr_menu_loop() {
  for (;;) {
    int key = kbd_getkey();
    if (kbd_quit_requested()) return GO_ON;
    int result = GO_ON;
    switch (key) {
      case KC_F1:
      case 'H':
      case 'h':
        xtr_help_panel();
        xtr_request_panel();
        break;
      case KC_F3:
      case 'A':
      case 'a':
        result = xtr_export(XTR_ASCII);
        break;
      case KC_F4:
      case 'C':
      case 'c':
        result = xtr_export(XTR_COMMA);
        break;
      case KC_F5:
      case 'M':
      case 'm':
        result = xtr_export(XTR_MAIL);
        break;
      case KC_F10:
        return GO_ON;
      case KEY_CTRL_C:
        return GO_ON;  // leaves as SIGTERM does
      default:
        break;
    }
    if (result != GO_ON) return result;
    if (kbd_quit_requested()) return GO_ON;
  }
}

int xtr_main(int argc, char** argv) {
  if (int code = handle_arguments(argc, argv); code >= 0) return code;
  // A write to a pipe whose reader has gone, or beyond the file-size limit,
  // is to fail like any other write (exit code 2) instead of killing the
  // tool with the terminal still in raw mode.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);

  scr_init(1);
  if (win_open(4, 23, 20, 53, WINDOW_TITLE, TOOL_WINDOW_FLAGS, 0, 0, TOOL_SCHEME, ' ') == -1)
    terminal_error("PELTRO : Out Of Memory.");

  scr_clear();
  Saved saved;
  saved.message_pos = form_set_message_pos(12, 16);
  saved.text_color = scr_set_color(COLOR_KIND_TEXT, 0x1E);
  saved.active_color = scr_set_color(COLOR_KIND_ACTIVE, 0x70);
  saved.field_color = scr_set_color(COLOR_KIND_FIELD, 0x1F);

  isam_fatal_format = FATAL_FORMAT;
  isam_fatal_hook = scr_restore_terminal;
  // The tool only reads: a user who may only read the files can export.
  if (isam_open_read(param_path.c_str()) != 0) {
    note_open_failure();
    restore_terminal_and_say_why();
    return XTR_EXIT_FAILED;
  }

  xtr_help_panel();
  int result = GO_ON;
  if (!kbd_quit_requested()) {
    xtr_request_panel();
    result = xtr_menu_loop();
  }
  if (result != GO_ON) return end_at_once(result);

  if (isam_close() != 0) {
    note_exit("closing the card file set failed: " + engine_text());
    restore_terminal_and_say_why();
    return XTR_EXIT_FAILED;
  }
  restore(saved);
  scr_shutdown(1);
  scr_restore_terminal();
  return XTR_EXIT_OK;
}
