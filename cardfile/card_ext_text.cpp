// Text between UTF-8 and the card's code page: characters that code page 437
// lacks are transliterated by the C library's iconv, names are folded to
// plain lower-case ASCII for matching, and a note is cut into notes lines.
#include <algorithm>
#include <iconv.h>
#include <locale.h>

#include <cerrno>
#include <cstdio>

#include "card_ext.h"
#include "screen.h"

namespace {

// iconv's transliteration follows LC_CTYPE; the "C" locale knows almost none
// of it, so the conversion runs under C.UTF-8 without touching the process's
// own locale.
struct Translit {
  locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  iconv_t to_cp437 = open("CP437//TRANSLIT");
  iconv_t to_ascii = open("ASCII//TRANSLIT");

  iconv_t open(const char* to, const char* from = "UTF-8") {
    locale_t old = locale ? uselocale(locale) : locale_t(0);
    iconv_t cd = iconv_open(to, from);
    if (locale) uselocale(old);
    return cd;
  }
  // in converted by cd; false when iconv cannot convert it at all.
  bool convert(iconv_t cd, std::string_view in, std::string* out) {
    out->clear();
    if (cd == iconv_t(-1)) return false;
    locale_t old = locale ? uselocale(locale) : locale_t(0);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    bool ok = true;
    while (left > 0 && ok) {
      char buf[64];
      char* dst = buf;
      size_t room = sizeof buf;
      size_t r = iconv(cd, &src, &left, &dst, &room);
      out->append(buf, size_t(dst - buf));
      ok = r != size_t(-1) || errno == E2BIG;
    }
    if (locale) uselocale(old);
    return ok;
  }
};

Translit& translit() {
  static Translit t;
  return t;
}

std::string code_point_name(char32_t u) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", unsigned(u));
  return buf;
}

}  // namespace

int text_to_cp437(std::string_view in, bool transliterate, std::string* out, bool* changed,
                  std::string* why) {
  out->clear();
  *changed = false;
  std::string one;
  for (size_t i = 0; i < in.size();) {
    size_t start = i;
    long u = utf8_next(in, &i);
    if (u < 0) {
      *why = "is not valid UTF-8";
      return -1;
    }
    int c = cp437_from_code_point(char32_t(u));
    if (c >= 0x20) {
      out->push_back(char(c));
      continue;
    }
    std::string cannot =
        "holds a character the card file cannot hold (" + code_point_name(char32_t(u)) + ")";
    // Control characters stay refused: they are no text of a card. What
    // iconv drops (a combining accent, a zero-width space) is left out;
    // what it can only show as "?" has no transliteration.
    if (!transliterate || u < 0x20 || (u >= 0x80 && u < 0xA0) ||
        !translit().convert(translit().to_cp437, in.substr(start, i - start), &one) ||
        one.find('?') != std::string::npos) {
      *why = cannot;
      return -1;
    }
    for (unsigned char b : one) {
      if (b < 0x20 || b == 0x7F) {
        *why = cannot;
        return -1;
      }
    }
    out->append(one);
    *changed = true;
  }
  return 0;
}

std::string text_fold(std::string_view utf8) {
  std::string ascii;
  // Plain ASCII needs no transliteration: a query folds every card's names.
  bool plain = std::all_of(utf8.begin(), utf8.end(), [](char c) { return (c & 0x80) == 0; });
  if (plain || !translit().convert(translit().to_ascii, utf8, &ascii)) ascii.assign(utf8);
  for (char& c : ascii)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ascii;
}

bool text_charset_to_utf8(const std::string& charset, std::string_view in, std::string* out) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == iconv_t(-1)) return false;
  bool ok = translit().convert(cd, in, out);
  iconv_close(cd);
  return ok;
}

// ---- Code page 437 <-> UTF-8 ------------------------------------------------

namespace {

// Each code page byte's UTF-8 bytes, looked up once: exports convert every
// field of every card.
struct Cp437Utf8 {
  char bytes[256][SCR_UTF8_MAX];
  unsigned char length[256];
  bool itself[256];  // the byte is its own UTF-8
  Cp437Utf8() {
    for (int c = 0; c < 256; ++c) {
      length[c] =
          static_cast<unsigned char>(scr_char_utf8(static_cast<unsigned char>(c), bytes[c]));
      itself[c] = length[c] == 1 && static_cast<unsigned char>(bytes[c][0]) == c;
    }
  }
};

const Cp437Utf8& cp437_utf8() {
  static const Cp437Utf8 table;
  return table;
}

}  // namespace

void text_cp437_to_utf8(std::string_view in, std::string* out) {
  const Cp437Utf8& t = cp437_utf8();
  for (size_t i = 0; i < in.size();) {
    // A run of bytes that are their own UTF-8 goes in at once.
    size_t run = i;
    while (run < in.size() && t.itself[static_cast<unsigned char>(in[run])]) ++run;
    out->append(in.data() + i, run - i);
    if (run == in.size()) break;
    auto c = static_cast<unsigned char>(in[run]);
    out->append(t.bytes[c], t.length[c]);
    i = run + 1;
  }
}

long utf8_next(std::string_view in, size_t* i) {
  unsigned char c = in[*i];
  if (c < 0x80) return (*i)++, c;
  int extra = c >= 0xF0 && c <= 0xF4  ? 3
              : c >= 0xE0 && c < 0xF0 ? 2
              : c >= 0xC2 && c < 0xE0 ? 1
                                      : -1;
  if (extra < 0 || in.size() - *i <= size_t(extra)) return -1;
  long u = c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    unsigned char d = in[*i + k];
    if ((d & 0xC0) != 0x80) return -1;
    u = (u << 6) | (d & 0x3F);
  }
  static const long least[4] = {0, 0x80, 0x800, 0x10000};
  if (u < least[extra] || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return -1;
  *i += extra + 1;
  return u;
}

int cp437_from_code_point(char32_t u) {
  // The glyphs that code page 437 shows for the control codes are not
  // text a card can hold. The glyph of code 0x7F is looked up here: the
  // screen's table answers only for the codes from 0x80 up.
  if (u < 0x20 || u == 0x7F) return -1;
  if (u < 0x7F) return int(u);
  if (u == scr_char_unicode(0x7F)) return 0x7F;
  int c = scr_char_from_unicode(u);
  return c < 0x20 ? -1 : c;
}

int text_utf8_to_cp437(std::string_view in, std::string* out, std::string* why) {
  bool changed;
  return text_to_cp437(in, false, out, &changed, why);
}

void notes_split(std::string_view note, std::string* line_1, std::string* line_2) {
  size_t eol = note.find('\n');
  std::string first(note.substr(0, eol)), rest;
  if (eol != std::string_view::npos) rest.assign(note.substr(eol + 1));
  for (char& c : rest)
    if (c == '\n' || c == '\r') c = ' ';
  if (!first.empty() && first.back() == '\r') first.pop_back();
  // Counted in characters, not UTF-8 bytes.
  const size_t room = sizeof(CardRecord::notes_1) - 1;
  size_t chars = 0, cut = std::string::npos, blank = std::string::npos;
  for (size_t i = 0; i < first.size(); ++i) {
    if ((static_cast<unsigned char>(first[i]) & 0xC0) == 0x80) continue;
    if (chars == room) {
      cut = i;
      break;
    }
    if (first[i] == ' ') blank = i;
    ++chars;
  }
  if (cut != std::string::npos) {
    size_t at = first[cut] == ' ' ? cut : blank != std::string::npos ? blank : cut;
    std::string tail = first.substr(at);
    first.erase(at);
    size_t lead = tail.find_first_not_of(' ');
    tail = lead == std::string::npos ? "" : tail.substr(lead);
    rest = rest.empty() ? tail : tail + " " + rest;
  }
  *line_1 = first;
  *line_2 = rest;
}
