// The help panel and the two error panels of the card window.
#include "card_args.h"
#include "card_colors.h"
#include "cardfile.h"
#include "isam.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

struct Text {
  int row, col;
  const char* text;
  int attr;
};

void print_all(const Text* texts, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    scr_print_at(texts[i].row, texts[i].col, texts[i].text, texts[i].attr);
}

constexpr int T = CARD_ATTR_TEXT;
constexpr int W = CARD_ATTR_WORD;
constexpr int N = CARD_ATTR_DIM;

const Text help_texts[] = {
    // key legend, left box
    {1, 2, "F1 = Help", T},
    {1, 15, "F2 = Move", T},
    {3, 2, "F3 = More", T},
    {3, 15, "F4 = Rename", T},
    {5, 2, "F5 = List", T},
    {5, 15, "F6 = Add", T},
    {7, 2, "F7 = Search", T},
    {7, 15, "F8 = Delete", T},
    {9, 2, "F9 = Update", T},
    {9, 15, "F0 = Exit", T},
    {11, 5, "Space = Next Record", T},
    // the browsing keys, on the rows between
    {2, 2, "Up/PgUp = Prev Record", T},
    {4, 2, "Home = First", T},
    {4, 15, "End = Last", T},
    {6, 2, "L = List", T},
    {6, 15, "F,/ = Find", T},
    {8, 2, "n = Find Next", T},
    {8, 15, "^X = Cancel", T},
    {10, 2, "Dn/PgDn = Next Record", T},
    // credits, right box (columns 30 to 54)
    {1, 30, "Another", T},
    {1, 38, "VORLENTA", W},
    {1, 47, "program.", T},
    {3, 30, "If it serves you well,", T},
    {4, 30, "send", T},
    {4, 35, "$20", W},
    {4, 39, "and keep the", T},
    {5, 30, "cards", T},
    {5, 36, "coming", W},
    {5, 43, "to:", T},
    {7, 30, "QUARROW", W},
    {8, 30, "Box 417, Corvell Rd.", W},
    {9, 30, "Tamsley Ford", W},
    {10, 30, "Verdance Province", W},
    {11, 30, "QX0 4R7", W},
    {11, 50, CARD_VERSION, N},
    {13, 30, " Any Key to Continue... ", T},
};

const char WARNING_TITLE[] = "W A R N I N G";
const char* const warning_lines[4] = {
    "An error condition has occured which requires",
    "the network administrators aid.",
    "Please record the error codes and contact your",
    "network administrator.",
};

// The frame and texts both error panels share; title and lines differ.
void draw_alert(int title_col, const char* title, const char* const lines[4]) {
  scr_clear();
  scr_box(9, 5, 11, 50, BOX_DOUBLE, CARD_ATTR_ALERT);
  scr_fill(10, 6, 10, 49, color_current);
  scr_print_at(1, title_col, title, CARD_ATTR_ALERT);
  static const int rows[4] = {3, 4, 6, 7};
  for (int i = 0; i < 4; ++i) scr_print_at(rows[i], 5, lines[i], CARD_ATTR_TEXT);
  scr_print_at(10, 7, "Error Code 1 :", CARD_ATTR_TEXT);
  scr_print_at(10, 31, "Error Code 2 :", CARD_ATTR_TEXT);
  scr_print_at(12, 47, CARD_VERSION, CARD_ATTR_DIM);
  char code[8];
  std::snprintf(code, sizeof code, "%d", isam_error);
  scr_print_at(10, 22, code, CARD_ATTR_ALERT);
  std::snprintf(code, sizeof code, "%d", isam_error_file);
  scr_print_at(10, 46, code, CARD_ATTR_ALERT);
}

// A first start in the wrong folder, or before any set was made: the folder
// given, or the current one by its full name.
void print_no_set_hint() {
  std::string dir = card_folder_of(card_param_path);
  char cwd[4096];
  if (dir == "." && getcwd(cwd, sizeof cwd)) dir = cwd;
  std::printf("%s holds no card file set (no %s); make one with: cardset init %s\n", dir.c_str(),
              CARD_PARAM_FILE, card_shell_word(dir).c_str());
}

}  // namespace

void card_help_panel() {
  scr_clear();
  scr_box(0, 0, 12, 27, BOX_SINGLE, CARD_ATTR_TEXT);
  scr_fill(1, 1, 11, 26, color_current);
  scr_box(0, 28, 12, 55, BOX_SINGLE, CARD_ATTR_TEXT);
  scr_fill(1, 29, 11, 54, color_current);
  print_all(help_texts, sizeof help_texts / sizeof help_texts[0]);
  kbd_getkey();
}

void card_draw_error_panel() {
  static const char* const lines[4] = {
      "An error condition has occured while performing",
      "your request.",
      "Please re-try your request again.  If the problem",
      "continues, contact your network administrator.",
  };
  draw_alert(23, "E R R O R", lines);
}

void card_draw_warning_panel() { draw_alert(21, WARNING_TITLE, warning_lines); }

void card_error_panel() {
  card_draw_error_panel();
  kbd_getkey();
  card_draw_form();
  card_show_fields();
  card_note_cause();
}

namespace {

std::string pending_words;    // for the message line at the next key wait
std::string last_words;       // for standard error at the end
std::string read_only_words;  // why the set is open for reading only

const char READ_ONLY_LINE[] = "Read only: locks here do not reach other machines";

// "CAUSE (WORDS: isam error N, file F)", or "" when the engine knows no cause.
std::string cause_line() {
  if (isam_error_cause == 0) return "";
  return std::string(isam_cause_text(isam_error_cause)) + " (" + isam_strerror(isam_error) +
         ": isam error " + std::to_string(isam_error) + ", file " +
         std::to_string(isam_error_file) + ")";
}

}  // namespace

void card_note_cause() {
  if (isam_error == ERR_READ_ONLY && !read_only_words.empty()) {
    pending_words = READ_ONLY_LINE;
    last_words = read_only_words;
    return;
  }
  if (isam_error_cause == 0) return;
  pending_words = isam_cause_text(isam_error_cause);
  last_words = cause_line();
}

void card_show_pending_cause() {
  if (pending_words.empty()) return;
  card_show_words(pending_words);
  pending_words.clear();
}

void card_print_causes() {
  if (!last_words.empty()) std::fprintf(stderr, "orvane: %s\n", last_words.c_str());
}

void card_set_read_only(const std::string& full_words) {
  read_only_words = "changes were refused: " + full_words;
  pending_words = READ_ONLY_LINE;
  last_words = read_only_words;
}

void card_warning_panel() {
  card_draw_warning_panel();
  kbd_getkey();
  // The file set is left as it is, but the terminal is given back in a
  // usable state. Giving it back takes the panel off a terminal that keeps
  // a separate full-screen buffer, so its texts and codes are printed
  // where the user can still read them.
  scr_restore_terminal();
  std::printf("\n%s\n", WARNING_TITLE);
  for (const char* line : warning_lines) std::printf("%s\n", line);
  std::printf("Error Code 1 : %d\nError Code 2 : %d\n", isam_error, isam_error_file);
  if (isam_error == ERR_PARAM_OPEN && access(card_param_path.c_str(), F_OK) != 0 && errno == ENOENT)
    print_no_set_hint();
  std::fflush(stdout);
  // What the file system said, and that the program must be started again.
  if (std::string why = cause_line(); !why.empty())
    std::fprintf(stderr, "orvane: %s%s\n", why.c_str(),
                 isam_error_cause > 0 ? "; start orvane again once that is put right" : "");
  else
    std::fprintf(stderr, "orvane: %s (isam error %d, file %d)\n", isam_strerror(isam_error),
                 isam_error, isam_error_file);
  std::exit(1);
}
