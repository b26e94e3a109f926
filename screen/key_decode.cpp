// UTF-8 decoding of typed characters into the code page; a character the page
// lacks, and a broken sequence, give KC_UNMAPPED_CHAR, which editors refuse.
#include "key_decode.h"

#include <cwchar>

#include "cp437.h"

namespace {

// The key of one ASCII byte: the ways terminals send Backspace and Enter,
// and Ctrl-@ (NUL), which has no character of its own.
int ascii_key(int b, int erase_char) {
  if (b == 127 || b == KC_BACKSPACE || b == erase_char) return KC_BACKSPACE;
  if (b == '\r') return KC_ENTER;
  if (b == 0) return 256 + 3;
  return b;
}

int char_key(char32_t u) {
  if (u < 0x80) return static_cast<int>(u);
  int code = cp437_from_unicode(u);
  return code < 0 ? KC_UNMAPPED_CHAR : code;
}

// Length of the sequence a lead byte starts, or 0 when it starts none.
int sequence_length(int b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

}  // namespace

void KbdDecoder::push(int code, char32_t u) {
  if (ready_count < static_cast<int>(sizeof ready / sizeof ready[0])) {
    ready_chars[ready_count] = code == KC_UNMAPPED_CHAR ? u : 0;
    ready[ready_count++] = code;
  }
}

int KbdDecoder::take() {
  if (ready_count == 0) return -1;
  int code = ready[0];
  taken_char = ready_chars[0];
  for (int i = 1; i < ready_count; i++) {
    ready[i - 1] = ready[i];
    ready_chars[i - 1] = ready_chars[i];
  }
  ready_count--;
  return code;
}

void KbdDecoder::flush() {
  if (need > 0) push(KC_UNMAPPED_CHAR);
  have = need = 0;
}

void KbdDecoder::key(int code) {
  flush();
  push(code);
}

void KbdDecoder::finish_sequence() {
  static const char32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
  char32_t u = seq[0] & (0x7F >> need);
  for (int i = 1; i < need; i++) u = (u << 6) | (seq[i] & 0x3F);
  bool valid = u >= least[need] && u <= 0x10FFFF && !(u >= 0xD800 && u <= 0xDFFF);
  push(valid ? char_key(u) : KC_UNMAPPED_CHAR, valid ? u : 0);
  have = need = 0;
}

void KbdDecoder::feed(int byte) {
  int b = byte & 0xFF;
  if (need > 0) {
    if ((b & 0xC0) == 0x80) {
      seq[have++] = static_cast<unsigned char>(b);
      if (have == need) finish_sequence();
      return;
    }
    flush();  // the sequence broke off; this byte stands on its own
  }
  if (b < 0x80) {
    push(ascii_key(b, erase_char));
  } else if (!utf8) {
    std::wint_t w = std::btowc(b);
    push(w == WEOF ? KC_UNMAPPED_CHAR : char_key(static_cast<char32_t>(w)),
         w == WEOF ? 0 : static_cast<char32_t>(w));
  } else if (int n = sequence_length(b)) {
    seq[0] = static_cast<unsigned char>(b);
    have = 1;
    need = n;
  } else {
    push(KC_UNMAPPED_CHAR);  // a stray continuation byte or an invalid lead
  }
}
