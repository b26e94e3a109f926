// The exported card fields, code page 437 <-> UTF-8, and cards built from
// imported values (the Comma layout read back, or CSV columns).
#include "card_text.h"

#include <cstdio>
#include <cstring>

#include "screen.h"

#define CARD_FIELD(f) \
  { #f, offsetof(CardRecord, f), sizeof(CardRecord::f) }
const CardField card_fields[CARD_FIELD_COUNT] = {
    CARD_FIELD(first_name),  CARD_FIELD(last_name),  CARD_FIELD(company),    CARD_FIELD(street_1),
    CARD_FIELD(street_2),    CARD_FIELD(street_3),   CARD_FIELD(city),       CARD_FIELD(province),
    CARD_FIELD(postal_code), CARD_FIELD(number_1),   CARD_FIELD(number_2),   CARD_FIELD(list_1),
    CARD_FIELD(list_2),      CARD_FIELD(date_stamp), CARD_FIELD(time_stamp), CARD_FIELD(notes_1),
    CARD_FIELD(notes_2),     CARD_FIELD(email),
};
#undef CARD_FIELD

bool text_same_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int card_field_find(std::string_view name) {
  for (int i = 0; i < CARD_FIELD_COUNT; ++i)
    if (text_same_nocase(name, card_fields[i].name)) return i;
  return -1;
}

std::string card_field_text(const CardRecord& card, int field) {
  const CardField& f = card_fields[field];
  const char* p = reinterpret_cast<const char*>(&card) + f.offset;
  size_t n = 0;
  while (n < f.width - 1 && p[n] != '\0') ++n;
  while (n > 0 && p[n - 1] == ' ') --n;
  return std::string(p, n);
}

// ---- Code page 437 <-> UTF-8 ------------------------------------------------

void text_cp437_to_utf8(std::string_view in, std::string* out) {
  for (unsigned char c : in) {
    char bytes[SCR_UTF8_MAX];
    out->append(bytes, size_t(scr_char_utf8(c, bytes)));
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

// ---- Cards from values ---------------------------------------------------------

static void blank_fill(char* field, size_t width) {
  std::memset(field, ' ', width - 1);
  field[width - 1] = '\0';
}

int card_from_values(const CardValues& values, const char* date, const char* time, bool truncate,
                     CardRecord* card, int* cut, std::string* why) {
  std::memset(card, 0, sizeof *card);
  char* base = reinterpret_cast<char*>(card);
  card->card_type = 'D';
  for (int i = 0; i < CARD_FIELD_COUNT; ++i) {
    const CardField& f = card_fields[i];
    std::string_view v = values.value[i];
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    for (unsigned char c : v) {
      if (c < 0x20) {
        *why = std::string(f.name) + " holds a control character the card file cannot hold";
        return -1;
      }
    }
    char* dst = base + f.offset;
    const CardFormField* form = card_form_field_at(f.offset);
    if (form) {
      if (card_fit_field(*form, v, truncate, dst, cut, why) != 0) return -1;
      continue;
    }
    blank_fill(dst, f.width);
    if (v.size() > f.width - 1) {
      *why = std::string(f.name) + " is too long (" + std::to_string(v.size()) +
             " characters, at most " + std::to_string(f.width - 1) + ")";
      return -1;
    }
    std::memcpy(dst, v.data(), v.size());
  }
  bool blank_date = values.value[CARD_FIELD_DATE].find_first_not_of(' ') == std::string::npos;
  bool blank_time = values.value[CARD_FIELD_TIME].find_first_not_of(' ') == std::string::npos;
  if (blank_date) std::memcpy(card->date_stamp, date, 8);
  if (blank_time) std::memcpy(card->time_stamp, time, 8);
  return 0;
}

int comma_parse_line(std::string_view line, CardValues* values) {
  if (line.size() != COMMA_LINE_SIZE) return -1;
  size_t at = 0;
  for (int i = 0; i < CARD_COMMA_FIELD_COUNT; ++i) {
    size_t n = card_fields[i].width - 1;
    if (i > 0) {
      if (line[at] != ',') return -1;
      ++at;
    }
    values->value[i].assign(line.substr(at, n));
    values->given[i] = true;
    at += n;
  }
  return 0;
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

void SkippedNames::add(std::string_view name) {
  // Enough to tell the user what was left out; a file of endless new names
  // must not fill the memory.
  constexpr size_t most_names = 40, longest = 60;
  std::string cut(name.substr(0, longest));
  if (name.size() > longest) cut += "...";
  if (names.count(cut)) return;
  if (names.size() < most_names)
    names.insert(cut);
  else
    more = true;
}

std::string SkippedNames::text() const {
  std::string out;
  for (const std::string& s : names) out += (out.empty() ? "" : ", ") + s;
  if (more) out += ", ...";
  return out;
}
