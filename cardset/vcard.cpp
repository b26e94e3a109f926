// vCard 3.0 or 4.0 for one card, in UTF-8, with a UID made from its key.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "card_ext.h"
#include "card_text.h"

std::string card_uid(const CardRecord& card) { return card_ext_key_uid(card); }

// The stamps as a date and time: "1999-01-02T08:30:00" (3.0) or
// "19990102T083000" (4.0); "" when they are not a stamp.
static std::string revision(const CardRecord& card, int version) {
  const char* d = card.date_stamp;
  const char* t = card.time_stamp;
  auto digits = [](const char* s, std::initializer_list<int> at) {
    for (int i : at)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  if (!digits(d, {0, 1, 3, 4, 6, 7}) || d[2] != '/' || d[5] != '/' ||
      !digits(t, {0, 1, 3, 4, 6, 7}) || t[2] != ':' || t[5] != ':')
    return "";
  int year = (d[6] - '0') * 10 + (d[7] - '0');
  year += year < 70 ? 2000 : 1900;  // the stamp keeps the year modulo 100
  const bool basic = version == 4;
  std::string out = std::to_string(year);
  auto two = [&](const char* at, const char* before) { out.append(before).append(at, 2); };
  two(d, basic ? "" : "-");
  two(d + 3, basic ? "" : "-");
  two(t, "T");
  two(t + 3, basic ? "" : ":");
  two(t + 6, basic ? "" : ":");
  return out;
}

// Appends v with the separators and backslashes escaped, a line end as "\n".
static void put_escaped(std::string* out, std::string_view v) {
  struct Escaped {
    bool is[256] = {};
    constexpr Escaped() { is['\\'] = is[';'] = is[','] = is['\n'] = true; }
  };
  static constexpr Escaped escaped;
  size_t from = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (!escaped.is[static_cast<unsigned char>(c)]) continue;
    out->append(v.data() + from, i - from);
    out->push_back('\\');
    out->push_back(c == '\n' ? 'n' : c);
    from = i + 1;
  }
  out->append(v.data() + from, v.size() - from);
}

std::string vcard_escaped(std::string_view v) {
  std::string out;
  put_escaped(&out, v);
  return out;
}

// A content line is written in place: its name (";TYPE=WORK,FAX" after it
// for the kinds "work,fax") and ":" first, then its value straight into out,
// then line_end.
static size_t line_begin(std::string* out, std::string_view name, std::string_view kind = {}) {
  size_t start = out->size();
  out->append(name);
  if (!kind.empty()) {
    out->append(";TYPE=");
    for (char c : kind) out->push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
  }
  out->push_back(':');
  return start;
}

// Ends the content line begun at start: at most 75 bytes each, a longer line
// continues after CR LF and one blank, never inside a UTF-8 sequence.
static void line_end(std::string* out, size_t start) {
  constexpr size_t most = 75;
  if (out->size() - start > most) {
    const std::string line = out->substr(start);
    out->resize(start);
    size_t from = 0, limit = most;
    while (line.size() - from > limit) {
      size_t cut = from + limit;
      while (cut > from && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      out->append(line, from, cut - from);
      out->append("\r\n ");
      from = cut;
      limit = most - 1;  // the leading blank counts
    }
    out->append(line, from, std::string::npos);
  }
  out->append("\r\n");
}

static void put_line(std::string* out, std::string_view name, std::string_view value,
                     std::string_view kind = {}) {
  size_t start = line_begin(out, name, kind);
  out->append(value);
  line_end(out, start);
}

static void put_escaped_line(std::string* out, std::string_view name, std::string_view value,
                             std::string_view kind = {}) {
  size_t start = line_begin(out, name, kind);
  put_escaped(out, value);
  line_end(out, start);
}

namespace {

const std::string& item_value(const CardExt& ext, uint8_t tag) {
  static const std::string none;
  const CardExtItem* item = card_ext_find(ext, tag);
  return item ? item->value : none;
}

// A property for each item of the tag, in their order.
void put_items(std::string* out, const CardExt& ext, uint8_t tag, const char* name,
               bool raw_value = false) {
  for (const CardExtItem& i : ext.items) {
    if (i.tag != tag) continue;
    if (raw_value)
      put_line(out, name, i.value, i.type);
    else
      put_escaped_line(out, name, i.value, i.type);
  }
}

}  // namespace

void vcard_put_contact(std::string* out, const CardRecord& card, const CardExt& ext, int version) {
  // The field groups' values: the record's items, or made from the card.
  std::string made[CX_LAST_FIELD + 1];
  auto value = [&](uint8_t tag) { return card_ext_value_view(card, ext, tag, &made[tag]); };
  std::string_view first = value(CX_FIRST), last = value(CX_LAST);
  std::string_view company = value(CX_COMPANY), email = value(CX_EMAIL);
  std::string names;
  std::string_view full = item_value(ext, CX_FORMATTED);
  if (full.empty() && !first.empty() && !last.empty())
    full = names.append(first).append(" ").append(last);
  if (full.empty()) full = first.empty() ? last : first;
  if (full.empty()) full = company;
  if (full.empty()) full = email;
  std::string key_uid;
  std::string_view uid = item_value(ext, CX_UID);
  if (uid.empty()) uid = key_uid = card_uid(card);
  if (full.empty()) full = uid;  // a card with none of them still gets a name

  out->append(version == 4 ? "BEGIN:VCARD\r\nVERSION:4.0\r\n" : "BEGIN:VCARD\r\nVERSION:3.0\r\n");
  put_line(out, "UID", uid);
  size_t start = line_begin(out, "N");
  put_escaped(out, last);
  for (std::string_view part : {first, std::string_view(item_value(ext, CX_MIDDLE)),
                                std::string_view(item_value(ext, CX_PREFIX)),
                                std::string_view(item_value(ext, CX_SUFFIX))}) {
    out->push_back(';');
    put_escaped(out, part);
  }
  line_end(out, start);
  put_escaped_line(out, "FN", full);
  put_items(out, ext, CX_NICKNAME, "NICKNAME");
  const std::string& department = item_value(ext, CX_DEPARTMENT);
  if (!company.empty() || !department.empty()) {
    size_t org = line_begin(out, "ORG");
    put_escaped(out, company);
    for (size_t at = 0; !department.empty() && at <= department.size();) {
      size_t semi = department.find(';', at);
      if (semi == std::string::npos) semi = department.size();
      out->push_back(';');
      put_escaped(out, std::string_view(department).substr(at, semi - at));
      at = semi + 1;
    }
    line_end(out, org);
  }
  put_items(out, ext, CX_TITLE, "TITLE");
  put_items(out, ext, CX_ROLE, "ROLE");

  // The street's lines keep their places: a blank line between two stays,
  // blank lines at the end are left out.
  std::string_view street = value(CX_STREET), city = value(CX_CITY), province = value(CX_PROVINCE);
  std::string_view postal = value(CX_POSTAL), po_box = item_value(ext, CX_PO_BOX);
  std::string_view extended = item_value(ext, CX_EXTENDED), country = item_value(ext, CX_COUNTRY);
  if (!street.empty() || !city.empty() || !province.empty() || !postal.empty() || !po_box.empty() ||
      !extended.empty() || !country.empty()) {
    size_t adr = line_begin(out, "ADR", item_value(ext, CX_ADDRESS_KIND));
    put_escaped(out, po_box);
    for (std::string_view part : {extended, street, city, province, postal, country}) {
      out->push_back(';');
      put_escaped(out, part);
    }
    line_end(out, adr);
  }
  put_items(out, ext, CX_ADDRESS, "ADR", true);

  // The first number is the work one and the second the home one unless
  // the record says otherwise, as the import reads them back.
  const char* tel = version == 4 ? "TEL;VALUE=text" : "TEL";
  for (uint8_t tag : {CX_NUMBER_1, CX_NUMBER_2}) {
    std::string_view n = value(tag);
    if (!n.empty()) put_escaped_line(out, tel, n, card_ext_kind(ext, tag));
  }
  put_items(out, ext, CX_TEL, tel);
  if (!email.empty()) put_escaped_line(out, "EMAIL", email, card_ext_kind(ext, CX_EMAIL));
  put_items(out, ext, CX_MAIL, "EMAIL");
  put_items(out, ext, CX_URL, "URL", true);
  put_items(out, ext, CX_BIRTHDAY, "BDAY", true);
  put_items(out, ext, CX_ANNIVERSARY, "ANNIVERSARY", true);
  std::string_view notes = value(CX_NOTES);
  if (!notes.empty()) put_escaped_line(out, "NOTE", notes);
  // The non-empty lists, each escaped, separated by commas.
  std::string_view lists = value(CX_LISTS);
  size_t categories = out->size(), at = 0;
  bool any = false;
  while (at <= lists.size()) {
    size_t comma = std::min(lists.find(',', at), lists.size());
    if (comma > at) {
      if (!any) line_begin(out, "CATEGORIES");
      if (any) out->push_back(',');
      put_escaped(out, lists.substr(at, comma - at));
      any = true;
    }
    at = comma + 1;
  }
  if (any) line_end(out, categories);
  // Properties kept as read, each a whole content line.
  for (const CardExtItem& i : ext.items)
    if (i.tag == CX_VCARD) {
      size_t colon = i.value.find(':');
      if (colon != std::string::npos)
        put_line(out, i.value.substr(0, colon), i.value.substr(colon + 1));
    }
  std::string rev = revision(card, version);
  if (!rev.empty()) put_line(out, "REV", rev);
  out->append("END:VCARD\r\n");
}

void vcard_put_card(std::string* out, const CardRecord& card, int version) {
  vcard_put_contact(out, card, CardExt(), version);
}
