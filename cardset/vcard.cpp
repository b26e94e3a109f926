// vCard 3.0 or 4.0 for one card, in UTF-8, with a UID made from its key.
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
  char out[32];
  if (version == 4)
    std::snprintf(out, sizeof out, "%04d%.2s%.2sT%.2s%.2s%.2s", year, d, d + 3, t, t + 3, t + 6);
  else
    std::snprintf(out, sizeof out, "%04d-%.2s-%.2sT%.2s:%.2s:%.2s", year, d, d + 3, t, t + 3,
                  t + 6);
  return out;
}

std::string vcard_escaped(std::string_view v) {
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

static std::string escaped(std::string_view v) { return vcard_escaped(v); }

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

namespace {

// ";TYPE=WORK,FAX" for the kinds "work,fax"; "" for none.
std::string type_param(const std::string& kind) {
  if (kind.empty()) return "";
  std::string out = ";TYPE=" + kind;
  for (size_t i = 6; i < out.size(); ++i)
    if (out[i] >= 'a' && out[i] <= 'z') out[i] = char(out[i] - 'a' + 'A');
  return out;
}

std::string item_value(const CardExt& ext, uint8_t tag) {
  const CardExtItem* item = card_ext_find(ext, tag);
  return item ? item->value : "";
}

// A property for each item of the tag, in their order.
void put_items(std::string* out, const CardExt& ext, uint8_t tag, const char* name,
               const char* prefix = "", bool raw_value = false) {
  for (const CardExtItem& i : ext.items)
    if (i.tag == tag)
      put_line(out, std::string(name) + prefix + type_param(i.type),
               raw_value ? i.value : escaped(i.value));
}

}  // namespace

void vcard_put_contact(std::string* out, const CardRecord& card, const CardExt& ext, int version) {
  auto value = [&](uint8_t tag) { return card_ext_value(card, ext, tag); };
  std::string first = value(CX_FIRST), last = value(CX_LAST);
  std::string company = value(CX_COMPANY), email = value(CX_EMAIL);
  std::string full = item_value(ext, CX_FORMATTED);
  if (full.empty()) full = first.empty() ? last : last.empty() ? first : first + " " + last;
  if (full.empty()) full = company;
  if (full.empty()) full = email;
  std::string uid = item_value(ext, CX_UID);
  if (uid.empty()) uid = card_uid(card);
  if (full.empty()) full = uid;  // a card with none of them still gets a name

  out->append(version == 4 ? "BEGIN:VCARD\r\nVERSION:4.0\r\n" : "BEGIN:VCARD\r\nVERSION:3.0\r\n");
  put_line(out, "UID", uid);
  put_line(out, "N",
           escaped(last) + ";" + escaped(first) + ";" + escaped(item_value(ext, CX_MIDDLE)) + ";" +
               escaped(item_value(ext, CX_PREFIX)) + ";" + escaped(item_value(ext, CX_SUFFIX)));
  put_line(out, "FN", escaped(full));
  put_items(out, ext, CX_NICKNAME, "NICKNAME");
  std::string department = item_value(ext, CX_DEPARTMENT);
  if (!company.empty() || !department.empty()) {
    std::string org = escaped(company);
    for (size_t at = 0; !department.empty() && at <= department.size();) {
      size_t semi = department.find(';', at);
      if (semi == std::string::npos) semi = department.size();
      org += ";" + escaped(department.substr(at, semi - at));
      at = semi + 1;
    }
    put_line(out, "ORG", org);
  }
  put_items(out, ext, CX_TITLE, "TITLE");
  put_items(out, ext, CX_ROLE, "ROLE");

  // The street's lines keep their places: a blank line between two stays,
  // blank lines at the end are left out.
  std::string street = value(CX_STREET), city = value(CX_CITY), province = value(CX_PROVINCE);
  std::string postal = value(CX_POSTAL), po_box = item_value(ext, CX_PO_BOX);
  std::string extended = item_value(ext, CX_EXTENDED), country = item_value(ext, CX_COUNTRY);
  if (!street.empty() || !city.empty() || !province.empty() || !postal.empty() || !po_box.empty() ||
      !extended.empty() || !country.empty())
    put_line(out, "ADR" + type_param(item_value(ext, CX_ADDRESS_KIND)),
             escaped(po_box) + ";" + escaped(extended) + ";" + escaped(street) + ";" +
                 escaped(city) + ";" + escaped(province) + ";" + escaped(postal) + ";" +
                 escaped(country));
  put_items(out, ext, CX_ADDRESS, "ADR", "", true);

  // The first number is the work one and the second the home one unless
  // the record says otherwise, as the import reads them back.
  const char* tel = version == 4 ? "TEL;VALUE=text" : "TEL";
  for (uint8_t tag : {CX_NUMBER_1, CX_NUMBER_2}) {
    std::string n = value(tag);
    if (!n.empty()) put_line(out, tel + type_param(card_ext_kind(ext, tag)), escaped(n));
  }
  put_items(out, ext, CX_TEL, tel);
  if (!email.empty())
    put_line(out, "EMAIL" + type_param(card_ext_kind(ext, CX_EMAIL)), escaped(email));
  put_items(out, ext, CX_MAIL, "EMAIL");
  put_items(out, ext, CX_URL, "URL", "", true);
  put_items(out, ext, CX_BIRTHDAY, "BDAY", "", true);
  put_items(out, ext, CX_ANNIVERSARY, "ANNIVERSARY", "", true);
  std::string notes = value(CX_NOTES);
  if (!notes.empty()) put_line(out, "NOTE", escaped(notes));
  std::string lists, list;
  for (char c : value(CX_LISTS) + ",") {
    if (c != ',') {
      list.push_back(c);
      continue;
    }
    if (!list.empty()) lists += (lists.empty() ? "" : ",") + escaped(list);
    list.clear();
  }
  if (!lists.empty()) put_line(out, "CATEGORIES", lists);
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
