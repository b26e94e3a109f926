// Typed bytes to PC key codes, for the terminal back end: a UTF-8 sequence
// (or, in a single-byte locale, each byte) becomes its code page character.
#pragma once

#include "screen.h"

struct KbdDecoder {
  bool utf8 = true;      // the locale's character set is UTF-8
  int erase_char = 127;  // the terminal's erase character, read as Backspace

  // One byte the terminal sent (0-255).
  void feed(int byte);
  // A key the terminal library recognised whole (a function key, already a
  // PC key code); a character begun before it is refused first.
  void key(int code);
  // Input has paused: a character begun but not finished is refused.
  void flush();
  // The next key code, or -1 when none is complete. Each feed, key or flush
  // completes at most two; take them before handing over more input. For a
  // KC_UNMAPPED_CHAR, taken_char is then the character (0: a broken sequence).
  int take();
  char32_t taken_char = 0;

  unsigned char seq[4] = {};
  int have = 0, need = 0;  // bytes of the current sequence: read so far, in all
  int ready[2] = {};
  char32_t ready_chars[2] = {};
  int ready_count = 0;

 private:
  void push(int code, char32_t u = 0);
  void finish_sequence();
};
