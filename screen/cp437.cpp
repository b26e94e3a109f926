// Code page 437 tables. Code 0 shows as a blank and 255 as a no-break space.
#include "cp437.h"
#include "screen.h"

const char32_t cp437_unicode[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 0x00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 0x10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 0x20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 0x30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 0x40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 0x50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 0x60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 0x70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Nearest ASCII; the line characters are drawn with the terminal's own line
// set where it has one, so '+', '-' and '|' here are the last resort.
const char cp437_ascii[256] = {
    ' ', '@', '@', '*', '*', '*', '*', 'o',  '0', 'O', '0', 'M', 'F',  'd', 'd', '*',  // 0x00
    '>', '<', '|', '!', 'P', 'S', '_', '|',  '^', 'v', '>', '<', 'L',  '-', '^', 'v',  // 0x10
    ' ', '!', '"', '#', '$', '%', '&', '\'', '(', ')', '*', '+', ',',  '-', '.', '/',  // 0x20
    '0', '1', '2', '3', '4', '5', '6', '7',  '8', '9', ':', ';', '<',  '=', '>', '?',  // 0x30
    '@', 'A', 'B', 'C', 'D', 'E', 'F', 'G',  'H', 'I', 'J', 'K', 'L',  'M', 'N', 'O',  // 0x40
    'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W',  'X', 'Y', 'Z', '[', '\\', ']', '^', '_',  // 0x50
    '`', 'a', 'b', 'c', 'd', 'e', 'f', 'g',  'h', 'i', 'j', 'k', 'l',  'm', 'n', 'o',  // 0x60
    'p', 'q', 'r', 's', 't', 'u', 'v', 'w',  'x', 'y', 'z', '{', '|',  '}', '~', '^',  // 0x70
    'C', 'u', 'e', 'a', 'a', 'a', 'a', 'c',  'e', 'e', 'e', 'i', 'i',  'i', 'A', 'A',  // 0x80
    'E', 'a', 'A', 'o', 'o', 'o', 'u', 'u',  'y', 'O', 'U', 'c', 'L',  'Y', 'P', 'f',  // 0x90
    'a', 'i', 'o', 'u', 'n', 'N', 'a', 'o',  '?', '-', '-', '2', '4',  '!', '<', '>',  // 0xA0
    '#', '#', '#', '|', '+', '+', '+', '+',  '+', '+', '|', '+', '+',  '+', '+', '+',  // 0xB0
    '+', '+', '+', '+', '-', '+', '+', '+',  '+', '+', '+', '+', '+',  '=', '+', '+',  // 0xC0
    '+', '+', '+', '+', '+', '+', '+', '+',  '+', '+', '+', '#', '_',  '|', '|', '-',  // 0xD0
    'a', 'B', 'G', 'p', 'S', 's', 'u', 't',  'F', 'T', 'O', 'd', '8',  'p', 'e', 'n',  // 0xE0
    '=', '+', '>', '<', '(', ')', '/', '~',  'o', '.', '.', 'V', 'n',  '2', '#', ' ',  // 0xF0
};

int cp437_from_unicode(char32_t u) {
  if (u >= 0x20 && u < 0x7F) return static_cast<int>(u);
  if (u < 0x20) return static_cast<int>(u);  // control keys stay what they are
  for (int c = 0x80; c < 256; c++)
    if (cp437_unicode[c] == u) return c;
  return -1;
}

char32_t scr_char_unicode(int code) { return cp437_unicode[code & 0xFF]; }

int scr_char_from_unicode(char32_t u) { return cp437_from_unicode(u); }

int scr_char_utf8(int code, char out[SCR_UTF8_MAX]) {
  code &= 0xFF;
  // Printable ASCII is itself; every other code is the character the page
  // shows for it (control codes too: 1 is the smiling face).
  char32_t u = code >= 0x20 && code < 0x7F ? static_cast<char32_t>(code) : scr_char_unicode(code);
  if (u < 0x80) {
    out[0] = static_cast<char>(u);
    return 1;
  }
  if (u < 0x800) {
    out[0] = static_cast<char>(0xC0 | (u >> 6));
    out[1] = static_cast<char>(0x80 | (u & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | (u >> 12));
  out[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (u & 0x3F));
  return 3;
}

namespace {

// Unicode's simple upper case in the blocks the code page takes its letters
// from: ASCII, the Latin-1 letters and the small Greek letters.
char32_t unicode_upper(char32_t u) {
  if (u >= 'a' && u <= 'z') return u - 0x20;
  if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return u - 0x20;     // not the division sign
  if (u >= 0x3B1 && u <= 0x3C9 && u != 0x3C2) return u - 0x20;  // final sigma has no code
  return u;
}

// The base letter of each Latin-1 capital from U+00C0 (its canonical
// decomposition without the accent); '-' where it has none (Æ, Ð, ×, Ø, Þ, ß).
constexpr char kLatin1Base[] = "AAAAAA-CEEEEIIII-NOOOOO--UUUUY--";
static_assert(sizeof kLatin1Base == 0x20 + 1, "one letter for each of U+00C0 to U+00DF");

struct CaseTable {
  uint8_t upper[256];
  CaseTable() {
    for (int c = 0; c < 256; c++) {
      upper[c] = static_cast<uint8_t>(c);
      if (c < 0x80) {
        if (c >= 'a' && c <= 'z') upper[c] = static_cast<uint8_t>(c - 0x20);
        continue;  // codes below 0x20 show symbols, not letters
      }
      char32_t u = unicode_upper(cp437_unicode[c]);
      int up = u == cp437_unicode[c] ? -1 : cp437_from_unicode(u);
      if (up >= 0) upper[c] = static_cast<uint8_t>(up);
    }
  }
};

const CaseTable& case_table() {
  static const CaseTable table;
  return table;
}

}  // namespace

int scr_char_upper(int code) { return case_table().upper[code & 0xFF]; }

int scr_char_fold(int code, char out[SCR_FOLD_MAX]) {
  code &= 0xFF;
  char32_t u = cp437_unicode[code];
  if (code >= 0x80 && u == 0xDF) {  // sharp s folds to "SS", as in Unicode case folding
    out[0] = out[1] = 'S';
    return 2;
  }
  if (code >= 0x80 && u >= 0xC0 && u <= 0xFF) {
    char base = u == 0xFF ? 'Y' : kLatin1Base[(u - 0xC0) & 0x1F];
    if (base != '-') {
      out[0] = base;
      return 1;
    }
  }
  out[0] = static_cast<char>(scr_char_upper(code));
  return 1;
}
