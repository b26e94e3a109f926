// Draws a framed window in every box style and colour scheme and all 256
// characters on the real terminal, then logs the key codes it reads to the
// file named by its first argument (the pid first) until it reads 'Q'.
// With "error" as the second argument it ends through the terminal error.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "screen.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  FILE* log = std::fopen(argv[1], "w");
  if (!log) return 2;
  std::fprintf(log, "pid %d\n", static_cast<int>(getpid()));
  std::fflush(log);

  scr_init(1);
  static const char* names[10] = {"S0", "S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8", "S9"};
  for (int style = 0; style < 3; style++)
    for (int scheme = 0; scheme < 10; scheme++) {
      int top = 1 + style * 3, left = scheme * 8;
      int w = win_open(top, left, top + 2, left + 7, names[scheme],
                       WF_BORDER | WF_SHOWN | (style << 5), 0, 0, scheme, ' ');
      win_print_at(w, 0, 0, "abcdef");
    }
  // All 256 codes from row 11 on, 64 to a row.
  int chars = win_open(11, 0, 14, 63, nullptr, WF_SHOWN, 0, 0, 0, ' ');
  for (int code = 0; code < 256; code++) win_putc(chars, code, 0x07);
  int keys = win_open(16, 0, 23, 79, "[ keys ]", WF_BORDER | WF_SHOWN | WF_CURSOR | WF_CONTROL, 0,
                      0, 1, ' ');
  scr_print(0, 0, "ready");
  if (argc > 2 && std::strcmp(argv[2], "error") == 0) terminal_error("demo failure");

  for (;;) {
    int key = kbd_getkey();
    if (kbd_quit_requested()) {
      std::fprintf(log, "quit\n");
      break;
    }
    std::fprintf(log, "%d\n", key);
    std::fflush(log);
    char text[32];
    std::snprintf(text, sizeof text, "key %d      ", key);
    win_print_at(keys, 1, 0, text);
    if (key == 'Q') break;
  }
  std::fclose(log);
  scr_shutdown(1);
  return 0;
}
