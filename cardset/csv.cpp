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

void csv_put_card(std::string* out, const CardRecord& card) {
  for (int i = 0; i < CARD_FIELD_COUNT; ++i) {
    if (i > 0) out->push_back(',');
    csv_put_field(out, card_field_utf8(card, i));
  }
  out->append("\r\n");
}
