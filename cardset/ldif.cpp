// LDIF as the address books of mail clients and terminal address books
// write it: reading entries (folded lines, base64 values) into card values,
// and writing one entry per card.
#include <cstring>

#include "card_text.h"

namespace {

// What an attribute of the address-book schemas (person, inetOrgPerson and
// the mail clients' own) holds of a contact.
enum Role {
  FIRST,
  LAST,
  DISPLAY,
  NICKNAME,
  MAIL,
  SECOND_MAIL,
  PHONE,         // its kind below
  WORK_ADDRESS,  // part of the work address: its part below
  HOME_ADDRESS,
  COMPANY,
  DEPARTMENT,
  TITLE,
  URL,  // its kind below
  BIRTH_YEAR,
  BIRTH_MONTH,
  BIRTH_DAY,
  NOTES,
  UID,
  PROPERTY,   // kept as the vCard property named below
  STRUCTURE,  // describes the entry, not the person: taken without a word
};
struct AttributeRole {
  const char* name;
  Role role;
  const char* what = "";  // a phone's or URL's kind, the vCard property
  int part = 0;           // of an address: 0 PO box, 2 street, 3 city, ... (ContactParts)
};
// The first of the names for one thing is the one the export writes.
const AttributeRole ldif_attributes[] = {
    {"givenName", FIRST},
    {"sn", LAST},
    {"surname", LAST},
    {"cn", DISPLAY},
    {"commonName", DISPLAY},
    {"displayName", DISPLAY},
    {"mozillaNickname", NICKNAME},
    {"xmozillanickname", NICKNAME},
    {"mail", MAIL},
    {"mozillaSecondEmail", SECOND_MAIL},
    {"xmozillasecondemail", SECOND_MAIL},
    {"telephoneNumber", PHONE, "work"},
    {"homePhone", PHONE, "home"},
    {"mobile", PHONE, "cell"},
    {"cellphone", PHONE, "cell"},
    {"carphone", PHONE, "cell"},
    {"pager", PHONE, "pager"},
    {"pagerphone", PHONE, "pager"},
    {"facsimileTelephoneNumber", PHONE, "fax"},
    {"fax", PHONE, "fax"},
    {"postOfficeBox", WORK_ADDRESS, "", 0},
    {"street", WORK_ADDRESS, "", 2},
    {"streetAddress", WORK_ADDRESS, "", 2},
    {"mozillaWorkStreet2", WORK_ADDRESS, "", 7},  // the street's further lines
    {"streetAddress2", WORK_ADDRESS, "", 7},
    {"l", WORK_ADDRESS, "", 3},
    {"locality", WORK_ADDRESS, "", 3},
    {"st", WORK_ADDRESS, "", 4},
    {"region", WORK_ADDRESS, "", 4},
    {"postalCode", WORK_ADDRESS, "", 5},
    {"zip", WORK_ADDRESS, "", 5},
    {"c", WORK_ADDRESS, "", 6},
    {"countryname", WORK_ADDRESS, "", 6},
    {"mozillaHomeStreet", HOME_ADDRESS, "", 2},
    {"mozillaHomeStreet2", HOME_ADDRESS, "", 7},
    {"mozillaHomeLocalityName", HOME_ADDRESS, "", 3},
    {"mozillaHomeState", HOME_ADDRESS, "", 4},
    {"mozillaHomePostalCode", HOME_ADDRESS, "", 5},
    {"mozillaHomeCountryName", HOME_ADDRESS, "", 6},
    {"o", COMPANY},
    {"company", COMPANY},
    {"ou", DEPARTMENT},
    {"orgunit", DEPARTMENT},
    {"department", DEPARTMENT},
    {"departmentnumber", DEPARTMENT},
    {"title", TITLE},
    {"mozillaWorkUrl", URL, "work"},
    {"workurl", URL, "work"},
    {"mozillaHomeUrl", URL, "home"},
    {"homeurl", URL, "home"},
    {"labeledURI", URL, ""},
    {"birthyear", BIRTH_YEAR},
    {"birthmonth", BIRTH_MONTH},
    {"birthday", BIRTH_DAY},
    {"description", NOTES},
    {"uid", UID},
    {"mozillaCustom1", PROPERTY, "X-MOZILLA-CUSTOM1"},
    {"custom1", PROPERTY, "X-MOZILLA-CUSTOM1"},
    {"mozillaCustom2", PROPERTY, "X-MOZILLA-CUSTOM2"},
    {"custom2", PROPERTY, "X-MOZILLA-CUSTOM2"},
    {"mozillaCustom3", PROPERTY, "X-MOZILLA-CUSTOM3"},
    {"custom3", PROPERTY, "X-MOZILLA-CUSTOM3"},
    {"mozillaCustom4", PROPERTY, "X-MOZILLA-CUSTOM4"},
    {"custom4", PROPERTY, "X-MOZILLA-CUSTOM4"},
    {"nsAIMid", PROPERTY, "X-AIM"},
    {"nscpaimscreenname", PROPERTY, "X-AIM"},
    {"mozillaUseHtmlMail", PROPERTY, "X-MOZILLA-HTML"},
    {"dn", STRUCTURE},
    {"objectClass", STRUCTURE},
    {"version", STRUCTURE},
    {"changetype", STRUCTURE},
    {"modifyTimestamp", STRUCTURE},
    {"createTimestamp", STRUCTURE},
};

const AttributeRole* role_of(std::string_view name) {
  for (const AttributeRole& a : ldif_attributes)
    if (text_same_nocase(name, a.name)) return &a;
  return nullptr;
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool base64_decode(std::string_view in, std::string* out) {
  out->clear();
  unsigned bits = 0;
  int have = 0;
  for (char c : in) {
    if (c == '=' || c == ' ') continue;
    int d = base64_digit(c);
    if (d < 0) return false;
    bits = (bits << 6) | unsigned(d);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out->push_back(char((bits >> have) & 0xFF));
    }
  }
  return true;
}

const char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out.push_back(base64_digits[(n >> 18) & 63]);
    out.push_back(base64_digits[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? base64_digits[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? base64_digits[n & 63] : '=');
  }
  return out;
}

struct Attribute {
  std::string name;
  std::string value;
};

std::string trimmed(std::string_view s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return std::string(s.substr(a, b - a + 1));
}

void entry_to_record(const std::vector<Attribute>& entry, ImportRecord* rec) {
  for (int f = 0; f < CARD_FIELD_COUNT; ++f) rec->values.given[f] = f != CF_DATE && f != CF_TIME;
  CardExt& contact = rec->contact;
  std::string first, last, display, company, uid, birth[3];
  ContactParts parts;
  std::vector<ContactParts::Value> second_mails;
  ContactParts::Address address[2];  // work, home
  std::string further[2];            // the street lines after the first
  bool have_address[2] = {false, false};
  auto first_of = [](std::string* to, const std::string& value) {
    if (to->empty()) *to = value;
  };
  for (const Attribute& at : entry) {
    const AttributeRole* r = role_of(at.name);
    std::string v = trimmed(at.value);
    if (!r || r->role == STRUCTURE || v.empty()) continue;
    switch (r->role) {
      case FIRST:
        first_of(&first, v);
        break;
      case LAST:
        first_of(&last, v);
        break;
      case DISPLAY:
        first_of(&display, v);
        break;
      case NICKNAME:
        contact.items.push_back({CX_NICKNAME, "", v});
        break;
      case MAIL:
        parts.mails.push_back({v, "", 0});
        break;
      case SECOND_MAIL:
        second_mails.push_back({v, "", 0});
        break;
      case PHONE:
        parts.phones.push_back({v, r->what, 0});
        break;
      case WORK_ADDRESS:
      case HOME_ADDRESS: {
        int which = r->role == HOME_ADDRESS;
        have_address[which] = true;
        if (r->part == 7)
          further[which] += (further[which].empty() ? "" : "\n") + std::string(at.value);
        else
          first_of(&address[which].part[r->part], r->part == 2 ? std::string(at.value) : v);
        break;
      }
      case COMPANY:
        first_of(&company, v);
        break;
      case DEPARTMENT:
        card_ext_put(&contact, CX_DEPARTMENT, v);
        break;
      case TITLE:
        contact.items.push_back({CX_TITLE, "", v});
        break;
      case URL:
        contact.items.push_back({CX_URL, r->what, v});
        break;
      case BIRTH_YEAR:
      case BIRTH_MONTH:
      case BIRTH_DAY:
        first_of(&birth[r->role - BIRTH_YEAR], v);
        break;
      case NOTES:
        card_ext_put(&contact, CX_NOTES, at.value);
        break;
      case UID:
        first_of(&uid, v);
        break;
      case PROPERTY:
        contact.items.push_back({CX_VCARD, "", std::string(r->what) + ":" + vcard_escaped(v)});
        break;
      default:
        break;
    }
  }
  // The primary address first, then the second, then any other.
  if (!parts.mails.empty())
    parts.mails.insert(parts.mails.begin() + 1, second_mails.begin(), second_mails.end());
  else
    parts.mails = second_mails;
  for (int which = 0; which < 2; ++which) {
    if (!have_address[which]) continue;
    ContactParts::Address& a = address[which];
    std::string& street = a.part[2];
    while (!street.empty() && (street.back() == ' ' || street.back() == '\t')) street.pop_back();
    if (!further[which].empty()) street += "\n" + further[which];
    a.kind = which ? "home" : "work";
    parts.addresses.push_back(a);
  }
  parts.put_into(&contact);
  if (!company.empty()) card_ext_put(&contact, CX_COMPANY, company);
  if (!uid.empty()) card_ext_put(&contact, CX_UID, uid);
  put_birthday_parts(&contact, birth);
  // The person class needs a surname: where the export had none it wrote
  // the common name, which is then no surname.
  const CardExtItem* mail = card_ext_find(contact, CX_EMAIL);
  if (!last.empty() && last == display &&
      (!first.empty() || last == company || (mail && last == mail->value) || last == uid))
    last.clear();
  if (!first.empty()) card_ext_put(&contact, CX_FIRST, first);
  if (!last.empty()) card_ext_put(&contact, CX_LAST, last);
  // The common name: the names as one, else the company or the address
  // standing in for them, else (a display name alone) the names split from it.
  std::string names = first.empty() ? last : last.empty() ? first : first + " " + last;
  std::string stand_in = names;
  if (stand_in.empty()) stand_in = company;
  if (stand_in.empty() && mail) stand_in = mail->value;
  if (stand_in.empty()) stand_in = uid;
  if (names.empty() && !display.empty() && display != stand_in) {
    size_t space = display.rfind(' ');
    card_ext_put(&contact, CX_LAST,
                 space == std::string::npos ? display : display.substr(space + 1));
    if (space != std::string::npos) card_ext_put(&contact, CX_FIRST, display.substr(0, space));
  } else if (!display.empty() && display != stand_in) {
    card_ext_put(&contact, CX_FORMATTED, display);
  }
}

bool field_attribute(std::string_view name) {
  const AttributeRole* r = role_of(name);
  return (r && r->role != STRUCTURE) || text_same_nocase(name, "dn") ||
         text_same_nocase(name, "changetype");
}

bool structure_attribute(std::string_view name) {
  const AttributeRole* r = role_of(name);
  return r && r->role == STRUCTURE;
}

// One line with its continuations. The text of an attribute no field takes
// is not kept.
struct Unfolded {
  std::string text;
  std::string name;  // the attribute, its options removed
  long line = 0;
  bool kept = false;
  bool too_long = false;
  bool comment = false;
  bool attribute = false;  // it has a ":"
};

constexpr int UNFOLDED_LINE = 1;
constexpr int UNFOLDED_BLANK = 2;

// The next line unfolded, UNFOLDED_BLANK for a blank line, INPUT_END or
// INPUT_FAILED.
int next_unfolded(LdifReader* in, Unfolded* out) {
  auto describe = [&](std::string* text) {
    out->comment = !text->empty() && (*text)[0] == '#';
    size_t colon = text->find(':');
    out->attribute = !out->comment && colon != std::string::npos;
    out->name = out->attribute ? text->substr(0, std::min(colon, text->find(';'))) : "";
    out->kept = out->attribute && field_attribute(out->name);
    out->text.clear();
    if (out->kept) out->text.swap(*text);  // no copy of a long line
  };
  if (in->pushed) {
    in->pushed = false;
    describe(&in->pushed_text);
    out->line = in->pushed_line;
    out->too_long = in->pushed_too_long;
    return UNFOLDED_LINE;
  }
  if (!in->have_line) {
    int r = input_next(in->lines, &in->line);
    if (r != INPUT_LINE) return r;
  }
  in->have_line = false;
  if (in->line.length == 0) return UNFOLDED_BLANK;
  out->line = in->line.number;
  out->too_long = in->line.too_long();
  describe(&in->line.text);
  for (;;) {
    // A failed read shows again at the next call.
    if (input_next(in->lines, &in->line) != INPUT_LINE) return UNFOLDED_LINE;
    const std::string& raw = in->line.text;
    if (raw.empty() || raw[0] != ' ') {
      in->have_line = true;
      return UNFOLDED_LINE;
    }
    if (!out->kept) continue;
    if (out->text.size() + raw.size() - 1 > INPUT_LINE_LIMIT || in->line.too_long())
      out->too_long = true;
    else if (!out->too_long)
      out->text.append(raw, 1, std::string::npos);
  }
}

// The attribute of a line: its value decoded from base64 when it is; "" or
// why it cannot be taken.
std::string read_attribute(const Unfolded& u, Attribute* a) {
  a->name = u.name;
  std::string_view value = std::string_view(u.text).substr(u.text.find(':') + 1);
  bool b64 = !value.empty() && value[0] == ':';
  if (b64 || (!value.empty() && value[0] == '<')) value.remove_prefix(1);
  while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  if (b64) {
    if (!base64_decode(value, &a->value)) return "has a damaged base64 value";
  } else {
    a->value.assign(value);
  }
  if (a->value.size() > INPUT_FIELD_LIMIT) return "holds a value longer than 64 KiB";
  return "";
}

}  // namespace

int ldif_next(LdifReader* in, ImportRecord* out) {
  std::vector<Attribute> entry;
  bool started = false, named = false;
  std::string change, refused;
  size_t bytes = 0;
  *out = ImportRecord();
  for (;;) {
    Unfolded u;
    int r = next_unfolded(in, &u);
    if (r == INPUT_FAILED) return -1;
    bool ends = r != UNFOLDED_LINE;
    if (!ends && started && u.attribute && text_same_nocase(u.name, "dn")) {
      // The next entry begins without a blank line before it.
      in->pushed = true;
      in->pushed_text.clear();
      if (u.kept) in->pushed_text.swap(u.text);
      in->pushed_line = u.line;
      in->pushed_too_long = u.too_long;
      ends = true;
    }
    if (ends) {
      if (named) {
        if (!change.empty()) {
          out->skipped = "an LDIF change record (changetype: " + change + "), not an entry";
          out->lost = 0;
          out->warnings.clear();
        } else if (!refused.empty())
          out->refused = refused;
        else
          entry_to_record(entry, out);
        return 1;
      }
      // Lines before the first "dn:" (a version line) make no card.
      if (r == INPUT_END) return 0;
      entry.clear();
      started = false;
      refused.clear();
      change.clear();
      bytes = 0;
      continue;
    }
    if (u.comment) continue;
    if (!started) out->line = u.line;
    started = true;
    if (!u.attribute) {
      if (refused.empty()) refused = "line " + std::to_string(u.line) + " is no attribute line";
      continue;
    }
    named = named || text_same_nocase(u.name, "dn");
    if (!u.kept) {
      // An attribute of no schema we read: named once, counted for each entry.
      if (!structure_attribute(u.name)) {
        if (in->skipped) in->skipped->add(u.name);
        ++out->lost;
      }
      continue;
    }
    // A value that cannot be kept is left out, never the entry.
    Attribute a;
    std::string why = u.too_long ? "is longer than 1 MiB" : read_attribute(u, &a);
    if (why.empty() && (bytes += u.text.size()) > 2 * CARD_EXT_LIMIT)
      why = "comes after 2 MiB of the entry";
    if (!why.empty()) {
      out->warnings.push_back(u.name + " of line " + std::to_string(u.line) + " " + why +
                              "; left out");
      ++out->lost;
      continue;
    }
    if (text_same_nocase(a.name, "changetype")) {
      std::string type = a.value;
      while (!type.empty() && type.back() == ' ') type.pop_back();
      if (!text_same_nocase(type, "add")) change = type;
    }
    entry.push_back(std::move(a));
  }
}

namespace {

// A value goes in base64 when LDIF's safe-string rules do not allow it as is.
bool safe_string(std::string_view v) {
  if (v.empty()) return true;
  if (v[0] == ' ' || v[0] == ':' || v[0] == '<' || v.back() == ' ') return false;
  struct Unsafe {
    bool is[256] = {};
    constexpr Unsafe() {
      is[0] = is['\r'] = is['\n'] = true;
      for (int c = 0x80; c < 256; ++c) is[c] = true;
    }
  };
  static constexpr Unsafe unsafe;
  for (unsigned char c : v)
    if (unsafe.is[c]) return false;
  return true;
}

// "name: value" or "name:: base64", folded at 76 bytes.
void put_attribute(std::string* out, const char* name, std::string_view value) {
  if (value.empty()) return;
  constexpr size_t most = 76;
  const bool safe = safe_string(value);
  size_t name_length = std::strlen(name);
  if (safe && name_length + 2 + value.size() <= most) {
    // Most values fit one line: written in place.
    out->append(name, name_length).append(": ").append(value).append("\r\n");
    return;
  }
  std::string line = name;
  line += safe ? ": " + std::string(value) : ":: " + base64_encode(value);
  for (size_t start = 0, limit = most; start < line.size(); limit = most - 1) {
    if (start > 0) out->push_back(' ');
    out->append(line, start, limit);
    out->append("\r\n");
    start += limit;
  }
}

}  // namespace

namespace {

// A value as an attribute value of a DN (RFC 4514): the characters that
// separate or quote escaped with a backslash.
std::string dn_value(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    bool special = c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' ||
                   c == ';' || c == '=' || c == '\0' || (i == 0 && (c == '#' || c == ' ')) ||
                   (i + 1 == v.size() && c == ' ');
    if (special) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The attribute a telephone number of these kinds goes in.
const char* phone_attribute(const std::string& kinds) {
  auto has = [&](const char* k) {
    size_t at = 0;
    std::string_view list(kinds);
    while (at <= list.size()) {
      size_t comma = list.find(',', at);
      if (list.substr(at, comma - at) == k) return true;
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
    return false;
  };
  if (has("fax")) return "facsimileTelephoneNumber";
  if (has("pager")) return "pager";
  if (has("cell")) return "mobile";
  if (has("home")) return "homePhone";
  return "telephoneNumber";
}

// "1980-04-01" and "19800401" as Mozilla's three birthday attributes.
void put_birthday(std::string* out, std::string_view date) {
  std::string digits;
  for (char c : date)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (date.compare(0, 2, "--") == 0 && digits.size() == 4) digits = "????" + digits;
  if (digits.size() != 8) return;
  if (digits.compare(0, 4, "????") != 0) put_attribute(out, "birthyear", digits.substr(0, 4));
  put_attribute(out, "birthmonth", digits.substr(4, 2));
  put_attribute(out, "birthday", digits.substr(6, 2));
}

}  // namespace

namespace {

// The vCard properties an import made of attributes, written back as them.
const char* attribute_of_property(std::string_view name) {
  static const std::pair<const char*, const char*> names[] = {
      {"X-MOZILLA-CUSTOM1", "mozillaCustom1"},
      {"X-MOZILLA-CUSTOM2", "mozillaCustom2"},
      {"X-MOZILLA-CUSTOM3", "mozillaCustom3"},
      {"X-MOZILLA-CUSTOM4", "mozillaCustom4"},
      {"X-AIM", "nsAIMid"},
      {"X-MOZILLA-HTML", "mozillaUseHtmlMail"},
      {"X-BIRTHYEAR", "birthyear"},
      {"X-BIRTHMONTH", "birthmonth"},
      {"X-BIRTHDAY", "birthday"}};
  for (const auto& [property, attribute] : names)
    if (name == property) return attribute;
  return nullptr;
}

// The first line of a street, and its further lines joined by line ends.
void put_street(std::string* out, std::string_view street, const char* first, const char* further) {
  size_t eol = street.find('\n');
  put_attribute(out, first, street.substr(0, eol));
  if (eol != std::string::npos) put_attribute(out, further, street.substr(eol + 1));
}

}  // namespace

void ldif_put_contact(std::string* out, const CardRecord& card, const CardExt& ext) {
  // The field groups' values: the record's items, or made from the card.
  std::string made[CX_LAST_FIELD + 1];
  auto value = [&](uint8_t tag) { return card_ext_value_view(card, ext, tag, &made[tag]); };
  auto item = [&](uint8_t tag) {
    const CardExtItem* i = card_ext_find(ext, tag);
    return i ? std::string_view(i->value) : std::string_view();
  };
  auto each = [&](uint8_t tag, const char* name) {
    for (const CardExtItem& i : ext.items)
      if (i.tag == tag) put_attribute(out, name, i.value);
  };
  std::string_view first = value(CX_FIRST), last = value(CX_LAST);
  std::string_view company = value(CX_COMPANY), mail = value(CX_EMAIL);
  std::string both;
  std::string_view names = first.empty() ? last : last.empty() ? first : "";
  if (!first.empty() && !last.empty()) names = both.append(first).append(" ").append(last);
  std::string_view cn = item(CX_FORMATTED);
  if (cn.empty()) cn = names;
  if (cn.empty()) cn = company;
  if (cn.empty()) cn = mail;
  std::string key_uid;
  std::string_view uid = item(CX_UID);
  if (uid.empty()) uid = key_uid = card_uid(card);
  if (cn.empty()) cn = uid;
  // The UID names the entry: it is unique.
  put_attribute(out, "dn", "uid=" + dn_value(uid));
  out->append(
      "objectclass: top\r\nobjectclass: person\r\nobjectclass: organizationalPerson\r\n"
      "objectclass: inetOrgPerson\r\n");
  put_attribute(out, "uid", uid);
  put_attribute(out, "cn", cn);
  put_attribute(out, "givenName", first);
  // sn is required by the person class.
  put_attribute(out, "sn", last.empty() ? cn : last);
  each(CX_NICKNAME, "mozillaNickname");
  put_attribute(out, "mail", mail);
  bool second = true;
  for (const CardExtItem& i : ext.items) {
    if (i.tag != CX_MAIL) continue;
    put_attribute(out, second ? "mozillaSecondEmail" : "mail", i.value);
    second = false;
  }
  put_attribute(out, "o", company);
  put_attribute(out, "ou", item(CX_DEPARTMENT));
  each(CX_TITLE, "title");

  // The card's address is the work one unless it is the home one; the
  // other of the two, the first further address of that kind.
  bool card_home = item(CX_ADDRESS_KIND) == "home";
  const CardExtItem* other = nullptr;
  for (const CardExtItem& i : ext.items)
    if (i.tag == CX_ADDRESS && !other && (i.type == "home") != card_home) other = &i;
  std::string part[7];
  if (other) {
    std::vector<std::string> c = vcard_components(other->value);
    for (size_t i = 0; i < 7 && i < c.size(); ++i) part[i] = c[i];
  }
  std::string_view card_part[7] = {
      item(CX_PO_BOX), "", value(CX_STREET), value(CX_CITY), value(CX_PROVINCE), value(CX_POSTAL),
      item(CX_COUNTRY)};
  const std::string_view part_view[7] = {part[0], part[1], part[2], part[3],
                                         part[4], part[5], part[6]};
  const std::string_view* work = card_home ? part_view : card_part;
  const std::string_view* home = card_home ? card_part : part_view;
  put_attribute(out, "postOfficeBox", work[0]);
  put_street(out, work[2], "street", "mozillaWorkStreet2");
  put_attribute(out, "l", work[3]);
  put_attribute(out, "st", work[4]);
  put_attribute(out, "postalCode", work[5]);
  put_attribute(out, "c", work[6]);
  put_street(out, home[2], "mozillaHomeStreet", "mozillaHomeStreet2");
  put_attribute(out, "mozillaHomeLocalityName", home[3]);
  put_attribute(out, "mozillaHomeState", home[4]);
  put_attribute(out, "mozillaHomePostalCode", home[5]);
  put_attribute(out, "mozillaHomeCountryName", home[6]);

  for (uint8_t tag : {CX_NUMBER_1, CX_NUMBER_2})
    put_attribute(out, phone_attribute(card_ext_kind(ext, tag)), value(tag));
  for (const CardExtItem& i : ext.items)
    if (i.tag == CX_TEL) put_attribute(out, phone_attribute(i.type), i.value);
  for (const CardExtItem& i : ext.items)
    if (i.tag == CX_URL)
      put_attribute(out,
                    i.type == "home"   ? "mozillaHomeUrl"
                    : i.type == "work" ? "mozillaWorkUrl"
                                       : "labeledURI",
                    i.value);
  put_birthday(out, item(CX_BIRTHDAY));
  for (const CardExtItem& i : ext.items) {
    if (i.tag != CX_VCARD) continue;
    size_t colon = i.value.find(':');
    const char* name = attribute_of_property(std::string_view(i.value).substr(0, colon));
    if (name && colon != std::string::npos) {
      std::string v;
      for (const std::string& c : vcard_components(std::string_view(i.value).substr(colon + 1), 0))
        v += c;
      put_attribute(out, name, v);
    }
  }
  put_attribute(out, "description", value(CX_NOTES));
  out->append("\r\n");
}

void ldif_put_card(std::string* out, const CardRecord& card) {
  ldif_put_contact(out, card, CardExt());
}
