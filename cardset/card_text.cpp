// The exported card fields, code page 437 <-> UTF-8, and cards built from
// imported values (the Comma layout read back, or CSV columns).
#include "card_text.h"

#include <cstdio>
#include <cstring>

#include "screen.h"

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
