// Key input: the queue of pushed-back keys, extended keys as 256 + scan code,
// the move key handled inside the key wait, the quit request (signals and
// Ctrl-C), and the bell.
#include <csignal>

#include "display.h"
#include "screen_internal.h"

int16_t kbd_queue[KBD_QUEUE_SIZE];
int16_t kbd_queue_count = 0;
int16_t kbd_move_key = KC_F2;
int16_t kbd_escape_key = KC_ESC;
int16_t kbd_moving = 0;

namespace {
int last_extended = 0;
volatile std::sig_atomic_t quit_requested = 0;
}  // namespace

void kbd_note_quit() { quit_requested = 1; }

int kbd_quit_requested() { return quit_requested ? 1 : 0; }

int kbd_push_key(int code) {
  if (kbd_queue_count >= KBD_QUEUE_SIZE) return -1;
  kbd_queue[kbd_queue_count++] = static_cast<int16_t>(code);
  return 0;
}

int kbd_key_ready() { return quit_requested ? 1 : display().key_ready(); }

int kbd_last_extended() { return last_extended; }

int kbd_read_raw() {
  for (;;) {
    if (quit_requested) {
      last_extended = 0;
      return KC_ESC;
    }
    int code = display().read_key();  // draws what changed, then waits
    // Raw mode sends no SIGINT: Ctrl-C arrives here as a key of its own.
    if (code == Display::kQuit || code == KC_CTRL_C) {
      kbd_note_quit();
      continue;
    }
    last_extended = code > 255 ? 1 : 0;
    // Over the wide view no window can be seen to move.
    if (win_open_count > 0 && !kbd_moving && code == kbd_move_key && !display().view_open) {
      win_move_interactive(win_current);
      scr_goto(win_table[win_current].cur_row, win_table[win_current].cur_col);
      continue;
    }
    return last_extended ? code - 256 : code;
  }
}

int kbd_getkey() {
  if (quit_requested) return KC_ESC;
  if (kbd_queue_count > 0) {
    int code = kbd_queue[0];
    for (int i = 1; i < kbd_queue_count; i++) kbd_queue[i - 1] = kbd_queue[i];
    kbd_queue_count--;
    return code;
  }
  int byte = kbd_read_raw();
  return last_extended ? 256 + byte : byte;
}

void scr_beep() { display().bell(); }

char32_t kbd_unmapped_char() { return display().unmapped; }

void kbd_reset_state() {
  kbd_queue_count = 0;
  kbd_move_key = KC_F2;
  kbd_escape_key = KC_ESC;
  kbd_moving = 0;
  last_extended = 0;
  quit_requested = 0;
}
