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
  if (has_param(*c, "QUOTED-PRINTABLE")) value = quoted_printable(value);
  for (const std::string& p : c->params) {
    if (p.compare(0, 8, "CHARSET=") != 0) continue;
    std::string converted;
    if (text_charset_to_utf8(p.substr(8), value, &converted)) value = converted;
  }
  c->value = value;
  return true;
}

// The components of a structured value, split at unescaped ";", each with
// its escapes taken out ("\n" a line end).
std::vector<std::string> components(std::string_view v, char separator = ';') {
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

void put(CardValues* v, int field, const std::string& text) { v->value[field] = trimmed(text); }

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

void card_from_lines(const std::vector<ContentLine>& lines, ImportRecord* rec) {
  CardValues& v = rec->values;
  for (int f = 0; f < CARD_FIELD_COUNT; ++f) v.given[f] = f != CF_DATE && f != CF_TIME;
  auto left_out = [&](const char* one, const char* more, size_t n) {
    if (n > 0)
      rec->warnings.push_back(std::to_string(n) + " more " + (n == 1 ? one : more) + " left out");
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

  for (const ContentLine* c : by_preference(lines, "ORG")) {
    put(&v, CF_COMPANY, components(c->value)[0]);
    break;
  }
  std::vector<const ContentLine*> mail = by_preference(lines, "EMAIL");
  if (!mail.empty()) put(&v, CF_EMAIL, text_value(mail[0]->value));
  if (mail.size() > 1) left_out("e-mail address", "e-mail addresses", mail.size() - 1);
  std::vector<const ContentLine*> n = by_preference(lines, "N");
  if (!n.empty()) {
    std::vector<std::string> parts = components(n[0]->value);
    put(&v, CF_LAST, parts[0]);
    if (parts.size() > 1) put(&v, CF_FIRST, parts[1]);
  } else {
    // Without N the formatted name gives the names, unless it is only
    // the company or the address standing in for a name.
    for (const ContentLine* c : by_preference(lines, "FN")) {
      std::string full = trimmed(text_value(c->value));
      if (full == v.value[CF_COMPANY] || full == v.value[CF_EMAIL]) break;
      size_t space = full.rfind(' ');
      put(&v, CF_LAST, space == std::string::npos ? full : full.substr(space + 1));
      put(&v, CF_FIRST, space == std::string::npos ? "" : full.substr(0, space));
      break;
    }
  }
  std::vector<const ContentLine*> adr = by_preference(lines, "ADR");
  if (!adr.empty()) {
    std::vector<std::string> a = components(adr[0]->value);
    a.resize(7);
    // Post office box and extended address first, then the street
    // lines, each in its place (a blank line between two stays).
    std::vector<std::string> streets;
    for (int part : {0, 1})
      if (!trimmed(a[size_t(part)]).empty()) streets.push_back(trimmed(a[size_t(part)]));
    std::string_view street_lines = a[2];
    while (!street_lines.empty()) {
      size_t eol = street_lines.find('\n');
      streets.push_back(trimmed(std::string(street_lines.substr(0, eol))));
      street_lines.remove_prefix(eol == std::string_view::npos ? street_lines.size() : eol + 1);
    }
    while (!streets.empty() && streets.back().empty()) streets.pop_back();
    const int street_fields[3] = {CF_STREET_1, CF_STREET_2, CF_STREET_3};
    for (size_t i = 0; i < streets.size() && i < 3; ++i) put(&v, street_fields[i], streets[i]);
    if (streets.size() > 3) left_out("address line", "address lines", streets.size() - 3);
    put(&v, CF_CITY, a[3]);
    put(&v, CF_PROVINCE, a[4]);
    put(&v, CF_POSTAL, a[5]);
    left_out("address", "addresses", adr.size() - 1);
  }
  // Work and other numbers go first into number_1, home and mobile ones
  // into number_2; what is left fills a slot still free.
  std::vector<const ContentLine*> work, home;
  for (const ContentLine* c : by_preference(lines, "TEL"))
    (has_param(*c, "HOME") || has_param(*c, "CELL") ? home : work).push_back(c);
  std::vector<const ContentLine*> slot(2, nullptr), rest;
  if (!work.empty()) slot[0] = work.front(), work.erase(work.begin());
  if (!home.empty()) slot[1] = home.front(), home.erase(home.begin());
  rest = work;
  rest.insert(rest.end(), home.begin(), home.end());
  for (const ContentLine*& s : slot)
    if (!s && !rest.empty()) s = rest.front(), rest.erase(rest.begin());
  for (int i = 0; i < 2; ++i) {
    if (!slot[size_t(i)]) continue;
    std::string t = text_value(slot[size_t(i)]->value);
    if (t.compare(0, 4, "tel:") == 0) t.erase(0, 4);
    put(&v, i == 0 ? CF_NUMBER_1 : CF_NUMBER_2, t);
  }
  left_out("telephone number", "telephone numbers", rest.size());
  std::string notes;
  for (const ContentLine* c : by_preference(lines, "NOTE"))
    notes += (notes.empty() ? "" : "\n") + text_value(c->value);
  notes_split(notes, &v.value[CF_NOTES_1], &v.value[CF_NOTES_2]);
  std::vector<std::string> lists;
  for (const ContentLine* c : by_preference(lines, "CATEGORIES"))
    for (const std::string& s : components(c->value, ','))
      if (!trimmed(s).empty()) lists.push_back(s);
  for (size_t i = 0; i < lists.size() && i < 2; ++i)
    put(&v, i == 0 ? CF_LIST_1 : CF_LIST_2, lists[i]);
  if (lists.size() > 2) left_out("category", "categories", lists.size() - 2);
}

}  // namespace

namespace {

// The properties a card is made of, and those passed over without a word.
const char* const read_properties[] = {"BEGIN", "END", "N",     "FN",   "ORG",
                                       "ADR",   "TEL", "EMAIL", "NOTE", "CATEGORIES"};
const char* const quiet_properties[] = {"VERSION", "UID", "REV", "PRODID"};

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
  out->kept = listed(out->name, read_properties) || listed(out->name, quiet_properties);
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
        ++depth;  // a card inside a card (AGENT): not one of ours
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
    if (depth > 0 || !out->refused.empty()) continue;
    if (u.too_long) {
      out->refused = "line " + std::to_string(u.line) + " is longer than 1 MiB";
    } else if (c.value.size() > INPUT_FIELD_LIMIT) {
      out->refused = "line " + std::to_string(u.line) + " holds a value longer than 64 KiB";
    } else if ((bytes += u.text.size()) > INPUT_LINE_LIMIT) {
      out->refused = "the card is longer than 1 MiB";
    } else if (!listed(c.name, quiet_properties)) {
      card.push_back(std::move(c));
    }
  }
  if (!in->lines->failure.empty()) return -1;
  if (!inside) return 0;
  out->refused = "the card has no END:VCARD";
  return 1;
}
