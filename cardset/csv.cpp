// CSV records as RFC 4180 has them: reading for import, writing for export.
#include "card_text.h"

char csv_guess_delimiter(std::string_view text) {
  size_t counts[3] = {};
  const char delimiters[3] = {',', ';', '\t'};
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\n') break;
    for (int i = 0; i < 3; ++i)
      if (c == delimiters[i]) ++counts[i];
  }
  int best = 0;
  for (int i = 1; i < 3; ++i)
    if (counts[i] > counts[best]) best = i;
  return delimiters[best];
}

int csv_next(CsvReader* in, std::vector<std::string>* fields, long* first_line) {
  std::string_view t = in->text;
  const char d = in->delimiter;
  size_t& p = in->pos;
  fields->clear();
  if (p >= t.size()) return CSV_END;
  *first_line = in->line;
  std::string field;
  for (;;) {
    field.clear();
    if (p < t.size() && t[p] == '"') {
      ++p;
      for (;;) {
        if (p >= t.size()) return CSV_BAD_QUOTE;
        char c = t[p++];
        if (c == '"') {
          if (p < t.size() && t[p] == '"') {
            field.push_back('"');
            ++p;
            continue;
          }
          break;
        }
        if (c == '\n') ++in->line;
        field.push_back(c);
      }
      bool ends = p >= t.size() || t[p] == d || t[p] == '\n' ||
                  (t[p] == '\r' && p + 1 < t.size() && t[p + 1] == '\n');
      if (!ends) {
        size_t eol = t.find('\n', p);
        p = eol == std::string_view::npos ? t.size() : eol + 1;
        if (eol != std::string_view::npos) ++in->line;
        return CSV_BAD_QUOTE;
      }
    } else {
      while (p < t.size() && t[p] != d && t[p] != '\n' &&
             !(t[p] == '\r' && p + 1 < t.size() && t[p + 1] == '\n'))
        field.push_back(t[p++]);
    }
    fields->push_back(field);
    if (p >= t.size()) return CSV_RECORD;
    if (t[p] == d) {
      ++p;
      continue;
    }
    p += t[p] == '\r' ? 2 : 1;
    ++in->line;
    return CSV_RECORD;
  }
}

void csv_put_field(std::string* out, std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
    out->append(value);
    return;
  }
  out->push_back('"');
  for (char c : value) {
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

void csv_put_header(std::string* out) {
  for (int i = 0; i < CARD_FIELD_COUNT; ++i) {
    if (i > 0) out->push_back(',');
    out->append(card_fields[i].name);
  }
  out->append("\r\n");
}

namespace {

// A value cut at its first line end (at a comma for lists): the part before,
// and the rest.
std::pair<std::string, std::string> first_and_rest(const std::string& value, char at) {
  size_t cut = value.find(at);
  if (cut == std::string::npos) return {value, ""};
  return {value.substr(0, cut), value.substr(cut + 1)};
}

// The values of the card fields' columns: the contact's, in full.
void card_columns(const CardRecord& card, const CardExt& ext, std::string column[]) {
  auto value = [&](uint8_t tag) { return card_ext_value(card, ext, tag); };
  for (int f = 0; f < CARD_FIELD_COUNT; ++f) column[f] = card_field_utf8(card, f);
  const std::pair<int, uint8_t> single[] = {
      {CF_FIRST, CX_FIRST},       {CF_LAST, CX_LAST},         {CF_COMPANY, CX_COMPANY},
      {CF_CITY, CX_CITY},         {CF_PROVINCE, CX_PROVINCE}, {CF_POSTAL, CX_POSTAL},
      {CF_NUMBER_1, CX_NUMBER_1}, {CF_NUMBER_2, CX_NUMBER_2}, {CF_EMAIL, CX_EMAIL},
  };
  for (auto [f, tag] : single) column[f] = value(tag);
  auto [street_1, rest] = first_and_rest(value(CX_STREET), '\n');
  std::tie(column[CF_STREET_2], column[CF_STREET_3]) = first_and_rest(rest, '\n');
  column[CF_STREET_1] = street_1;
  std::tie(column[CF_NOTES_1], column[CF_NOTES_2]) = first_and_rest(value(CX_NOTES), '\n');
  std::tie(column[CF_LIST_1], column[CF_LIST_2]) = first_and_rest(value(CX_LISTS), ',');
}

}  // namespace

void csv_put_contact(std::string* out, const CardRecord& card, const CardExt& ext) {
  std::string column[CARD_FIELD_COUNT];
  card_columns(card, ext, column);
  for (int i = 0; i < CARD_FIELD_COUNT; ++i) {
    if (i > 0) out->push_back(',');
    csv_put_field(out, column[i]);
  }
  out->append("\r\n");
}

void csv_put_card(std::string* out, const CardRecord& card) {
  csv_put_contact(out, card, CardExt());
}
