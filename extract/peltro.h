// The extraction tool `peltro`: its window, the help and request panels, the
// output name entry, the menu loop and the exit codes.
#pragma once

#include "extract.h"

// Exit codes of the tool.
constexpr int XTR_EXIT_OK = 0;  // after F10
constexpr int XTR_EXIT_FAILED =
    1;  // the set or the window would not open or close, or a read failed
constexpr int XTR_EXIT_NO_FILE = 2;  // the output file cannot be created or written

// The version the request panel shows; --version prints it without the "V".
constexpr char XTR_VERSION_LABEL[] = "V1.3";

// The output name as the field holds it: eight characters, the dot, three
// characters, and a NUL.
constexpr int XTR_NAME_SIZE = 13;
extern char xtr_file_name[XTR_NAME_SIZE];
// The record buffer every read of an export fills.
extern CardRecord xtr_record;

void xtr_help_panel();     // the help panel; waits for a key
void xtr_request_panel();  // the request panel with the empty message line
// Blanks xtr_file_name and lets the user enter it; returns the key that
// ended the entry: KC_CTRL_X cancels, and the name before it is back.
int xtr_enter_name();
void xtr_show_done();  // "Request completed...  " on the message line
// One of the 22-character texts of the message line.
void xtr_show_message(const char* text);
constexpr const char* XTR_MSG_CANCELLED = "Cancelled             ";

// The name handed to the file system: the blank fill before the dot and at the
// end dropped, and the dot too when no extension is left. 0, or -1 when
// nothing usable is left (an empty name or a lone dot).
int xtr_file_system_name(const char* field, char* out, int size);

// One export in the layout (XTR_ASCII, XTR_COMMA, XTR_MAIL): the name entry,
// the first read, the file. -1 when the tool goes on; otherwise the exit code
// with which it ends at once.
int xtr_export(int layout);

// The menu loop until F10 (or SIGHUP/SIGTERM): -1, or the exit code of an
// export that ended the tool.
int xtr_menu_loop();

// The whole program: --help and --version, start-up, the menu loop and
// shut-down. Returns the exit code; the terminal is restored on every way out.
int xtr_main(int argc, char** argv);
