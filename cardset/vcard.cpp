// vCard 3.0 or 4.0 for one card, in UTF-8, with a UID made from its key.
#include <cstdio>
#include <cstring>

#include "card_ext.h"
#include "card_text.h"

std::string card_uid(const CardRecord& card) { return card_ext_key_uid(card); }

static std::string utf8_field(const CardRecord& card, int field) {
  return card_field_utf8(card, field);
}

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
  char out[32];
  if (version == 4)
    std::snprintf(out, sizeof out, "%04d%.2s%.2sT%.2s%.2s%.2s", year, d, d + 3, t, t + 3, t + 6);
  else
    std::snprintf(out, sizeof out, "%04d-%.2s-%.2sT%.2s:%.2s:%.2s", year, d, d + 3, t, t + 3,
                  t + 6);
  return out;
}

// A text value with "\", ";", "," and line ends escaped.
static std::string escaped(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == ';' || c == ',') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Appends "name:value" as content lines of at most 75 bytes each: a longer
// line continues after CR LF and one blank, never inside a UTF-8 sequence.
static void put_line(std::string* out, const std::string& name, const std::string& value) {
  std::string line = name + ":" + value;
  size_t start = 0, limit = 75;
  while (line.size() - start > limit) {
    size_t cut = start + limit;
    while (cut > start && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    out->append(line, start, cut - start);
    out->append("\r\n ");
    start = cut;
    limit = 74;  // the leading blank counts
  }
  out->append(line, start, std::string::npos);
  out->append("\r\n");
}

void vcard_put_card(std::string* out, const CardRecord& card, int version) {
  std::string first = utf8_field(card, CF_FIRST), last = utf8_field(card, CF_LAST);
  std::string company = utf8_field(card, CF_COMPANY), email = utf8_field(card, CF_EMAIL);
  std::string full = first.empty() ? last : last.empty() ? first : first + " " + last;
  if (full.empty()) full = company;
  if (full.empty()) full = email;
  if (full.empty()) full = card_uid(card);  // a card with none of them still gets a name

  out->append(version == 4 ? "BEGIN:VCARD\r\nVERSION:4.0\r\n" : "BEGIN:VCARD\r\nVERSION:3.0\r\n");
  put_line(out, "UID", card_uid(card));
  put_line(out, "N", escaped(last) + ";" + escaped(first) + ";;;");
  put_line(out, "FN", escaped(full));
  if (!company.empty()) put_line(out, "ORG", escaped(company));

  // The three address lines keep their places: a blank line between two
  // stays, blank lines at the end are left out.
  std::string street = utf8_field(card, CF_STREET_1);
  std::string street_2 = utf8_field(card, CF_STREET_2), street_3 = utf8_field(card, CF_STREET_3);
  if (!street_2.empty() || !street_3.empty()) street += "\n" + street_2;
  if (!street_3.empty()) street += "\n" + street_3;
  std::string city = utf8_field(card, CF_CITY), province = utf8_field(card, CF_PROVINCE);
  std::string postal = utf8_field(card, CF_POSTAL);
  if (!street.empty() || !city.empty() || !province.empty() || !postal.empty())
    put_line(out, "ADR",
             ";;" + escaped(street) + ";" + escaped(city) + ";" + escaped(province) + ";" +
                 escaped(postal) + ";");

  // The first number is the work one, the second the home one, as the
  // import reads them back.
  for (int f : {CF_NUMBER_1, CF_NUMBER_2}) {
    std::string n = utf8_field(card, f);
    const char* type = f == CF_NUMBER_1 ? "WORK" : "HOME";
    if (!n.empty())
      put_line(out, std::string("TEL;") + (version == 4 ? "VALUE=text;TYPE=" : "TYPE=") + type,
               escaped(n));
  }
  if (!email.empty()) put_line(out, "EMAIL", escaped(email));
  std::string notes = utf8_field(card, CF_NOTES_1), notes_2 = utf8_field(card, CF_NOTES_2);
  if (!notes_2.empty()) notes = notes.empty() ? notes_2 : notes + "\n" + notes_2;
  if (!notes.empty()) put_line(out, "NOTE", escaped(notes));
  std::string lists;
  for (int f : {CF_LIST_1, CF_LIST_2}) {
    std::string l = utf8_field(card, f);
    if (!l.empty()) lists += (lists.empty() ? "" : ",") + escaped(l);
  }
  if (!lists.empty()) put_line(out, "CATEGORIES", lists);
  std::string rev = revision(card, version);
  if (!rev.empty()) put_line(out, "REV", rev);
  out->append("END:VCARD\r\n");
}
