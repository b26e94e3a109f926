// vCard files of other programs (2.1, 3.0 and 4.0) read into card values:
// unfolding, quoted-printable and CHARSET of 2.1, the escapes of 3.0 and 4.0.
#include <set>

#include "card_text.h"

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

struct ContentLine {
  std::string name;                 // upper case, group removed
  std::vector<std::string> params;  // upper case: "TYPE=WORK", "PREF", "CHARSET=..."
  std::string value;                // decoded to UTF-8, escapes still in
  std::string head;                 // the line before its ":", as written
  long line;
};

bool has_param(const ContentLine& c, std::string_view what) {
  for (const std::string& p : c.params) {
    if (p == what || p == "ENCODING=" + std::string(what) || p == "TYPE=" + std::string(what))
      return true;
    if (p.compare(0, 5, "TYPE=") == 0) {
      // TYPE=WORK,PREF
      std::string_view list(p);
      list.remove_prefix(5);
      while (!list.empty()) {
        size_t comma = list.find(',');
        if (list.substr(0, comma) == what) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
  }
  return false;
}

bool preferred(const ContentLine& c) {
  if (has_param(c, "PREF")) return true;
  for (const std::string& p : c.params)
    if (p == "PREF=1") return true;
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string quoted_printable(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    int h = i + 2 < in.size() + 0 && in[i] == '=' ? hex_digit(in[i + 1]) : -1;
    int l = h >= 0 ? hex_digit(in[i + 2]) : -1;
    if (in[i] == '=' && h >= 0 && l >= 0) {
      out.push_back(char(h * 16 + l));
      i += 2;
    } else if (in[i] == '=' && i + 1 == in.size()) {
      // a soft line break the unfolding left at the end
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// CR LF and a lone CR as the line end of a value, LF.
std::string line_ends(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\r') {
      out.push_back(in[i]);
    } else if (i + 1 >= in.size() || in[i + 1] != '\n') {
      out.push_back('\n');
    }
  }
  return out;
}

// Splits a content line into name, parameters and value; false when it has no ":".
bool parse_line(std::string_view raw, long line, ContentLine* c) {
  size_t colon = std::string_view::npos;
  bool quoted = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '"') quoted = !quoted;
    if (raw[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return false;
  std::string_view head = raw.substr(0, colon);
  c->head.assign(head);
  c->line = line;
  c->params.clear();
  size_t semi = head.find(';');
  std::string_view name = head.substr(0, semi);
  size_t dot = name.find('.');
  if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  c->name = upper(name);
  while (semi != std::string_view::npos) {
    head.remove_prefix(semi + 1);
    semi = head.find(';');
    std::string p = upper(head.substr(0, semi));
    std::string unquoted;
    for (char ch : p)
      if (ch != '"') unquoted.push_back(ch);
    c->params.push_back(unquoted);
  }
  std::string value(raw.substr(colon + 1));
  if (has_param(*c, "QUOTED-PRINTABLE")) value = line_ends(quoted_printable(value));
  for (const std::string& p : c->params) {
    if (p.compare(0, 8, "CHARSET=") != 0) continue;
    std::string converted;
    if (text_charset_to_utf8(p.substr(8), value, &converted)) value = converted;
  }
  c->value = value;
  return true;
}

std::vector<std::string> components(std::string_view v, char separator = ';') {
  return vcard_components(v, separator);
}

std::string text_value(std::string_view v) {
  std::string out;
  for (const std::string& part : components(v, '\0')) out += part;
  return out;
}

std::string trimmed(std::string s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// The lines of one card: the preferred one first, then the others in order.
std::vector<const ContentLine*> by_preference(const std::vector<ContentLine>& lines,
                                              const char* name) {
  std::vector<const ContentLine*> out;
  for (const ContentLine& c : lines)
    if (c.name == name && preferred(c)) out.push_back(&c);
  for (const ContentLine& c : lines)
    if (c.name == name && !preferred(c)) out.push_back(&c);
  return out;
}

// The kinds a property's parameters give: TYPE values and 2.1's bare words.
std::string kinds_of(const ContentLine& c) {
  std::vector<std::string> words;
  for (const std::string& p : c.params) {
    if (p.compare(0, 5, "TYPE=") == 0)
      words.push_back(p.substr(5));
    else if (p.find('=') == std::string::npos)
      words.push_back(p);
  }
  return contact_kinds(words);
}

// A property kept whole: as written, but with the value decoded (quoted-
// printable and character sets are gone from it, so are their parameters).
std::string whole_line(const ContentLine& c) {
  std::string head;
  size_t at = 0;
  bool first = true;
  bool quoted = false;
  for (size_t i = 0; i <= c.head.size(); ++i) {
    if (i < c.head.size() && c.head[i] == '"') quoted = !quoted;
    if (i < c.head.size() && (c.head[i] != ';' || quoted)) continue;
    std::string part = c.head.substr(at, i - at);
    at = i + 1;
    std::string up = upper(part);
    bool coding = up == "QUOTED-PRINTABLE" || up.compare(0, 8, "CHARSET=") == 0 ||
                  up == "ENCODING=QUOTED-PRINTABLE";
    if (!first && coding) continue;
    head += (first ? "" : ";") + part;
    first = false;
  }
  return head + ":" + c.value;
}

// The formatted name our export gives a contact that has no FN of its own.
std::string formatted_name(const CardExt& contact) {
  auto item = [&](uint8_t tag) {
    const CardExtItem* i = card_ext_find(contact, tag);
    return i ? i->value : std::string();
  };
  std::string first = item(CX_FIRST), last = item(CX_LAST);
  std::string full = first.empty() ? last : last.empty() ? first : first + " " + last;
  if (full.empty()) full = item(CX_COMPANY);
  if (full.empty()) full = item(CX_EMAIL);
  return full;
}

void card_from_lines(const std::vector<ContentLine>& lines, ImportRecord* rec) {
  CardValues& v = rec->values;
  CardExt& contact = rec->contact;
  for (int f = 0; f < CARD_FIELD_COUNT; ++f) v.given[f] = f != CF_DATE && f != CF_TIME;
  auto put_item = [&](uint8_t tag, const std::string& value) {
    std::string t = trimmed(value);
    if (!t.empty()) card_ext_put(&contact, tag, t);
  };
  // The names come from one N (or FN); a second one is most likely a
  // mistake of the program that wrote the card.
  for (const char* name : {"N", "FN"}) {
    std::vector<const ContentLine*> all = by_preference(lines, name);
    if (all.size() > 1)
      rec->warnings.push_back(std::to_string(all.size()) + " " + name +
                              " properties; the one of line " + std::to_string(all[0]->line) +
                              " is taken");
  }
  ContactParts parts;
  std::vector<std::string> notes, lists;
  bool org = false;
  for (const ContentLine& c : lines) {
    const std::string& n = c.name;
    if (n == "N" || n == "FN") continue;  // below, once the rest is known
    if (n == "ORG") {
      if (org) {
        contact.items.push_back({CX_VCARD, "", whole_line(c)});
        continue;
      }
      org = true;
      std::vector<std::string> units = components(c.value);
      put_item(CX_COMPANY, units[0]);
      std::string department;
      for (size_t i = 1; i < units.size(); ++i) department += (i > 1 ? ";" : "") + units[i];
      put_item(CX_DEPARTMENT, department);
    } else if (n == "TEL") {
      std::string t = trimmed(text_value(c.value));
      if (t.compare(0, 4, "tel:") == 0) t.erase(0, 4);
      parts.phones.push_back({t, kinds_of(c), 0});
    } else if (n == "EMAIL") {
      parts.mails.push_back({trimmed(text_value(c.value)), kinds_of(c), 0});
    } else if (n == "ADR") {
      std::vector<std::string> a = components(c.value);
      a.resize(7);
      ContactParts::Address address;
      for (int i = 0; i < 7; ++i) address.part[i] = trimmed(a[size_t(i)]);
      // The street's blank lines before its first stay: they are the card's lines.
      std::string& street = address.part[2];
      street = a[2].substr(0, a[2].find_last_not_of(" \t\r\n") + 1);
      street.erase(0, std::min(street.find_first_not_of(" \t"), street.size()));
      address.kind = kinds_of(c);
      parts.addresses.push_back(address);
    } else if (n == "NOTE") {
      notes.push_back(text_value(c.value));
    } else if (n == "CATEGORIES") {
      for (const std::string& l : components(c.value, ','))
        if (!trimmed(l).empty()) lists.push_back(trimmed(l));
    } else if (n == "UID") {
      put_item(CX_UID, c.value);
    } else if (n == "NICKNAME" || n == "TITLE" || n == "ROLE") {
      uint8_t tag = n == "NICKNAME" ? CX_NICKNAME : n == "TITLE" ? CX_TITLE : CX_ROLE;
      std::string t = trimmed(text_value(c.value));
      if (!t.empty()) contact.items.push_back({tag, "", t});
    } else if (n == "BDAY" || n == "ANNIVERSARY" || n == "URL") {
      uint8_t tag = n == "BDAY" ? CX_BIRTHDAY : n == "ANNIVERSARY" ? CX_ANNIVERSARY : CX_URL;
      std::string t = trimmed(c.value);
      if (!t.empty()) contact.items.push_back({tag, tag == CX_URL ? kinds_of(c) : "", t});
    } else {
      contact.items.push_back({CX_VCARD, "", whole_line(c)});
    }
  }
  // The preferred first, then the others in the file's order.
  auto preferred_first = [&](std::vector<ContactParts::Value>* list, const char* name) {
    std::vector<const ContentLine*> order = by_preference(lines, name);
    std::vector<ContactParts::Value> sorted;
    for (const ContentLine* c : order) {
      size_t at = 0;
      for (const ContentLine& l : lines)
        if (l.name == name) {
          if (&l == c) break;
          ++at;
        }
      sorted.push_back((*list)[at]);
    }
    *list = sorted;
  };
  preferred_first(&parts.phones, "TEL");
  preferred_first(&parts.mails, "EMAIL");
  std::vector<const ContentLine*> adr_order = by_preference(lines, "ADR");
  std::vector<ContactParts::Address> addresses;
  for (const ContentLine* c : adr_order) {
    size_t at = 0;
    for (const ContentLine& l : lines)
      if (l.name == "ADR") {
        if (&l == c) break;
        ++at;
      }
    addresses.push_back(parts.addresses[at]);
  }
  parts.addresses = addresses;
  parts.put_into(&contact);
  std::string note;
  for (const std::string& t : notes) note += (note.empty() ? "" : "\n") + t;
  if (!note.empty()) card_ext_put(&contact, CX_NOTES, note);
  std::string list;
  for (const std::string& l : lists) list += (list.empty() ? "" : ",") + l;
  if (!list.empty()) card_ext_put(&contact, CX_LISTS, list);

  std::vector<const ContentLine*> n = by_preference(lines, "N");
  std::vector<const ContentLine*> fn = by_preference(lines, "FN");
  std::string formatted = fn.empty() ? "" : trimmed(text_value(fn[0]->value));
  if (!n.empty()) {
    std::vector<std::string> name = components(n[0]->value);
    name.resize(5);
    const uint8_t tags[5] = {CX_LAST, CX_FIRST, CX_MIDDLE, CX_PREFIX, CX_SUFFIX};
    for (int i = 0; i < 5; ++i) put_item(tags[i], name[size_t(i)]);
  } else if (!formatted.empty()) {
    // Without N the formatted name gives the names, unless it is only the
    // company or the address standing in for a name.
    const CardExtItem* company = card_ext_find(contact, CX_COMPANY);
    const CardExtItem* mail = card_ext_find(contact, CX_EMAIL);
    if ((!company || formatted != company->value) && (!mail || formatted != mail->value)) {
      size_t space = formatted.rfind(' ');
      put_item(CX_LAST, space == std::string::npos ? formatted : formatted.substr(space + 1));
      if (space != std::string::npos) put_item(CX_FIRST, formatted.substr(0, space));
    }
  }
  // The other N and FN properties, told above, are left out.
  rec->lost += long(n.size() > 1 ? n.size() - 1 : 0) + long(fn.size() > 1 ? fn.size() - 1 : 0);
  if (!formatted.empty() && formatted != formatted_name(contact))
    card_ext_put(&contact, CX_FORMATTED, formatted);
}

}  // namespace

std::vector<std::string> vcard_components(std::string_view v, char separator) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      char n = v[++i];
      out.back().push_back(n == 'n' || n == 'N' ? '\n' : n);
    } else if (c == separator) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

namespace {

// What describes the file rather than the contact: passed over without a
// word (a card keeps its own stamps).
const char* const quiet_properties[] = {"VERSION", "REV", "PRODID"};
// What the card's own fields take.
const char* const field_properties[] = {"N",   "FN",    "ORG",  "ADR",
                                        "TEL", "EMAIL", "NOTE", "CATEGORIES"};

template <size_t N>
bool listed(const std::string& name, const char* const (&list)[N]) {
  for (const char* l : list)
    if (name == l) return true;
  return false;
}

// The property name of a content line, upper case, its group removed.
std::string property_name(std::string_view raw) {
  std::string_view name = raw.substr(0, raw.find_first_of(";:"));
  size_t dot = name.find('.');
  if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return upper(name);
}

// One content line with its continuations. The text of a property that is
// not read is not kept.
struct Unfolded {
  std::string text;
  std::string name;
  long line = 0;
  bool kept = false;
  bool named = false;  // it has a property name and a ":"
  bool too_long = false;
};

// The next content line; false at the end of the file or when it cannot be
// read (lines->failure set).
bool next_unfolded(VcardReader* in, Unfolded* out) {
  if (!in->have_line && input_next(in->lines, &in->line) != INPUT_LINE) return false;
  in->have_line = false;
  out->name = property_name(in->line.text);
  out->named = !out->name.empty() && in->line.text.find(':') != std::string::npos;
  out->kept = out->named;
  out->line = in->line.number;
  out->too_long = in->line.too_long();
  // A quoted-printable value ending in "=" goes on in the next line.
  std::string_view head = std::string_view(in->line.text).substr(0, in->line.text.find(':'));
  bool printable = upper(head).find("QUOTED-PRINTABLE") != std::string::npos;
  bool soft = printable && !in->line.text.empty() && in->line.text.back() == '=';
  out->text.clear();
  if (out->kept) out->text.swap(in->line.text);  // no copy of a long line
  for (;;) {
    int r = input_next(in->lines, &in->line);
    if (r != INPUT_LINE) return r == INPUT_END;
    const std::string& raw = in->line.text;
    bool folded = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
    if (!soft && !folded) {
      in->have_line = true;
      return true;
    }
    std::string_view part = soft ? std::string_view(raw) : std::string_view(raw).substr(1);
    if (out->kept) {
      if (soft) out->text.pop_back();
      if (out->text.size() + part.size() > INPUT_LINE_LIMIT || in->line.too_long())
        out->too_long = true;
      else if (!out->too_long)
        out->text.append(part);
    }
    soft = printable && !raw.empty() && raw.back() == '=';
  }
}

}  // namespace

int vcard_next(VcardReader* in, ImportRecord* out) {
  *out = ImportRecord();
  std::vector<ContentLine> card;
  size_t bytes = 0;
  bool inside = false;
  int depth = 0;
  Unfolded u;
  while (next_unfolded(in, &u)) {
    if (!u.kept) {
      // A blank line or one without a ":" names no property.
      if (inside && depth == 0 && in->skipped && u.named) in->skipped->add(u.name);
      continue;
    }
    ContentLine c;
    if (!parse_line(u.text, u.line, &c)) continue;
    if (c.name == "BEGIN" && text_same_nocase(trimmed(c.value), "VCARD")) {
      if (inside) {
        // A card inside a card (AGENT): not one of ours. The property that
        // opens it is skipped with it.
        if (depth++ == 0 && !card.empty() && trimmed(card.back().value).empty()) {
          if (in->skipped) in->skipped->add(card.back().name);
          card.pop_back();
          ++out->lost;
        }
        continue;
      }
      inside = true;
      depth = 0;
      out->line = u.line;
      continue;
    }
    if (!inside) continue;
    if (c.name == "END" && text_same_nocase(trimmed(c.value), "VCARD")) {
      if (depth > 0) {
        --depth;
        continue;
      }
      if (out->refused.empty()) card_from_lines(card, out);
      return 1;
    }
    if (depth > 0 || !out->refused.empty() || listed(c.name, quiet_properties)) continue;
    // A name of other characters than letters, digits and "-" names no
    // property: its line cannot be written again as one.
    if (c.name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") != std::string::npos) {
      if (in->skipped) in->skipped->add(c.name);
      ++out->lost;
      continue;
    }
    // A value too long to keep is left out, never the contact: a card's
    // fields take 64 KiB at most, anything else (a photo) up to what one
    // contact's extended record holds, and what a contact holds beyond twice
    // that is not read.
    auto leave_out = [&](const std::string& why) {
      out->warnings.push_back(c.name + " of line " + std::to_string(u.line) + " " + why +
                              "; left out");
      ++out->lost;
    };
    if (u.too_long)
      leave_out("is longer than 1 MiB");
    else if (listed(c.name, field_properties) && c.value.size() > INPUT_FIELD_LIMIT)
      leave_out("holds a value longer than 64 KiB");
    else if ((bytes += u.text.size()) > 2 * CARD_EXT_LIMIT)
      leave_out("comes after 2 MiB of the contact");
    else
      card.push_back(std::move(c));
  }
  if (!in->lines->failure.empty()) return -1;
  if (!inside) return 0;
  out->refused = "the card has no END:VCARD";
  return 1;
}
