// CSV records as RFC 4180 has them: reading for import, writing for export.
#include <algorithm>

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
  fields->too_long.clear();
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
    bool keep = fields->count < in->keep, over = false;
    size_t from = fields->bytes.size();
    auto put = [&](std::string_view part) {
      if (!keep || over || (result != CSV_RECORD && result != CSV_FIELD_TOO_LONG)) return;
      if (fields->bytes.size() - from + part.size() > INPUT_FIELD_LIMIT) {
        // Kept empty, and named.
        result = CSV_FIELD_TOO_LONG;
        over = true;
        fields->bytes.resize(from);
        fields->too_long.push_back(fields->count);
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
          if (record > INPUT_LINE_LIMIT) result = CSV_TOO_LONG;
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
    if (keep && (result == CSV_RECORD || result == CSV_FIELD_TOO_LONG))
      fields->ends.push_back(uint32_t(fields->bytes.size()));
    ++fields->count;
    if (p >= t.size()) return result;
    ++p;  // the delimiter
  }
}

void csv_put_field(std::string* out, std::string_view value) {
  auto special = [](char c) {
    // Every byte above ',' is plain: one comparison for most of them.
    return static_cast<unsigned char>(c) <= ',' && (c == ',' || c == '"' || c == '\r' || c == '\n');
  };
  if (std::none_of(value.begin(), value.end(), special)) {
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

const char* const csv_more_columns[CSV_MORE_COUNT] = {
    "number_1_kind", "number_2_kind", "number_3", "number_3_kind", "number_4",
    "number_4_kind", "email_2",       "email_3",  "country",       "birthday",
    "nickname",      "url",           "uid",
};

void csv_put_header(std::string* out) {
  for (int i = 0; i < CARD_FIELD_COUNT; ++i) {
    if (i > 0) out->push_back(',');
    out->append(card_fields[i].name);
  }
  for (const char* name : csv_more_columns) out->append(",").append(name);
  out->append("\r\n");
}

namespace {

// A value cut at its first line end (at a comma for lists): the part before,
// and the rest.
std::pair<std::string_view, std::string_view> first_and_rest(std::string_view value, char at) {
  size_t cut = value.find(at);
  if (cut == std::string_view::npos) return {value, {}};
  return {value.substr(0, cut), value.substr(cut + 1)};
}

// One row's texts: views of the record's items, or of values made here.
struct CsvRow {
  std::string made[CX_LAST_FIELD + 1];  // a field group's value, from the card
  std::string own[CARD_FIELD_COUNT];    // a field of no group, from the card
  std::string uid;
  std::string_view column[CARD_FIELD_COUNT], more[CSV_MORE_COUNT];
};

// The values of the card fields' columns: the contact's, in full.
void card_columns(const CardRecord& card, const CardExt& ext, CsvRow* row) {
  std::string_view* column = row->column;
  auto value = [&](uint8_t tag) { return card_ext_value_view(card, ext, tag, &row->made[tag]); };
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
  // The fields of no group above (the stamps) as the card holds them.
  uint32_t grouped = 0;
  for (auto [f, tag] : single) grouped |= uint32_t(1) << f;
  for (int f :
       {CF_STREET_1, CF_STREET_2, CF_STREET_3, CF_NOTES_1, CF_NOTES_2, CF_LIST_1, CF_LIST_2})
    grouped |= uint32_t(1) << f;
  for (int f = 0; f < CARD_FIELD_COUNT; ++f)
    if (!(grouped & (uint32_t(1) << f))) column[f] = row->own[f] = card_field_utf8(card, f);
}

// The n-th item of a tag (0 first), or null.
const CardExtItem* nth(const CardExt& ext, uint8_t tag, int n) {
  for (const CardExtItem& i : ext.items)
    if (i.tag == tag && n-- == 0) return &i;
  return nullptr;
}

void more_columns(const CardRecord& card, const CardExt& ext, CsvRow* row) {
  std::string_view* column = row->more;
  auto type_of = [&](uint8_t tag) {
    const CardExtItem* i = card_ext_find(ext, tag);
    return i ? std::string_view(i->type) : std::string_view();
  };
  column[CSV_COLUMN_NUMBER_1_KIND] = type_of(CX_NUMBER_1);
  column[CSV_COLUMN_NUMBER_2_KIND] = type_of(CX_NUMBER_2);
  for (int n = 0; n < 2; ++n) {
    if (const CardExtItem* tel = nth(ext, CX_TEL, n)) {
      column[n == 0 ? CSV_COLUMN_NUMBER_3 : CSV_COLUMN_NUMBER_4] = tel->value;
      column[n == 0 ? CSV_COLUMN_NUMBER_3_KIND : CSV_COLUMN_NUMBER_4_KIND] = tel->type;
    }
    if (const CardExtItem* mail = nth(ext, CX_MAIL, n))
      column[n == 0 ? CSV_COLUMN_EMAIL_2 : CSV_COLUMN_EMAIL_3] = mail->value;
  }
  const std::pair<int, uint8_t> single[] = {{CSV_COLUMN_COUNTRY, CX_COUNTRY},
                                            {CSV_COLUMN_BIRTHDAY, CX_BIRTHDAY},
                                            {CSV_COLUMN_NICKNAME, CX_NICKNAME},
                                            {CSV_COLUMN_URL, CX_URL}};
  for (auto [c, tag] : single)
    if (const CardExtItem* i = card_ext_find(ext, tag)) column[c] = i->value;
  const CardExtItem* uid = card_ext_find(ext, CX_UID);
  if (!uid) row->uid = card_uid(card);
  column[CSV_COLUMN_UID] = uid ? std::string_view(uid->value) : std::string_view(row->uid);
}

}  // namespace

void csv_put_contact(std::string* out, const CardRecord& card, const CardExt& ext) {
  // Kept from row to row: the buffers keep their room.
  thread_local CsvRow row;
  for (std::string_view& m : row.more) m = {};
  card_columns(card, ext, &row);
  more_columns(card, ext, &row);
  for (int i = 0; i < CARD_FIELD_COUNT; ++i) {
    if (i > 0) out->push_back(',');
    csv_put_field(out, row.column[i]);
  }
  for (std::string_view m : row.more) {
    out->push_back(',');
    csv_put_field(out, m);
  }
  out->append("\r\n");
}

void csv_put_card(std::string* out, const CardRecord& card) {
  csv_put_contact(out, card, CardExt());
}
