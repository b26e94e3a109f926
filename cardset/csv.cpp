// CSV records as RFC 4180 has them: reading for import, writing for export.
#include "card_text.h"

char csv_guess_delimiter(std::string_view line) {
  size_t counts[3] = {};
  const char delimiters[3] = {',', ';', '\t'};
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    for (int i = 0; i < 3; ++i)
      if (c == delimiters[i]) ++counts[i];
  }
  int best = 0;
  for (int i = 1; i < 3; ++i)
    if (counts[i] > counts[best]) best = i;
  return delimiters[best];
}

int csv_next(CsvReader* in, CsvFields* fields, long* first_line) {
  fields->bytes.clear();
  fields->ends.clear();
  fields->count = 0;
  if (!in->have_line) {
    int r = input_next(in->lines, &in->line);
    if (r == INPUT_END) return CSV_END;
    if (r == INPUT_FAILED) return CSV_FAILED;
    in->have_line = true;
  }
  *first_line = in->line.number;
  // Each return but the last keeps the reader at the next physical line.
  in->have_line = false;
  if (in->line.too_long()) return CSV_TOO_LONG;
  const char d = in->delimiter;
  std::string_view t = in->line.text;
  size_t p = 0, record = in->line.length;
  int result = CSV_RECORD;
  for (;;) {
    bool keep = fields->count < in->keep;
    size_t from = fields->bytes.size();
    auto put = [&](std::string_view part) {
      if (!keep || result != CSV_RECORD) return;
      if (fields->bytes.size() - from + part.size() > INPUT_FIELD_LIMIT) {
        result = CSV_FIELD_TOO_LONG;
        return;
      }
      fields->bytes.append(part);
    };
    if (p < t.size() && t[p] == '"') {
      ++p;
      for (;;) {
        size_t quote = t.find('"', p);
        if (quote == std::string_view::npos) {
          // The field goes on in the next physical line.
          put(t.substr(p));
          put("\n");
          int r = input_next(in->lines, &in->line);
          if (r == INPUT_FAILED) return CSV_FAILED;
          if (r == INPUT_END) return CSV_BAD_QUOTE;
          if (in->line.too_long()) return CSV_TOO_LONG;
          record += in->line.length + 1;
          if (record > INPUT_LINE_LIMIT && result == CSV_RECORD) result = CSV_TOO_LONG;
          t = in->line.text;
          p = 0;
          continue;
        }
        put(t.substr(p, quote - p));
        p = quote + 1;
        if (p < t.size() && t[p] == '"') {
          put("\"");
          ++p;
          continue;
        }
        break;
      }
      if (p < t.size() && t[p] != d) return CSV_BAD_QUOTE;
    } else {
      size_t end = t.find(d, p);
      if (end == std::string_view::npos) end = t.size();
      put(t.substr(p, end - p));
      p = end;
    }
    if (keep && result == CSV_RECORD) fields->ends.push_back(uint32_t(fields->bytes.size()));
    ++fields->count;
    if (p >= t.size()) return result;
    ++p;  // the delimiter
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
