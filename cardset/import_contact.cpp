// The parts of a contact that an import puts in the card's places: two
// numbers, an e-mail address and an address in the card's fields, the rest
// beside them in the extended record; and the kinds of each as the record
// names them.
#include <algorithm>

#include "card_text.h"

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// One word of a kind as the record keeps it, or "" for one that says nothing.
std::string kind_word(std::string_view raw) {
  std::string w = lower(raw);
  while (!w.empty() && (w[0] == '*' || w[0] == ' ' || w[0] == '"')) w.erase(0, 1);
  while (!w.empty() && (w.back() == ' ' || w.back() == '"')) w.pop_back();
  if (w.compare(0, 5, "type=") == 0) w.erase(0, 5);
  if (w == "pref" || w == "voice" || w == "internet" || w == "x400" || w.empty()) return "";
  if (w == "mobile" || w == "cellular" || w == "cell phone") return "cell";
  if (w == "business" || w == "office") return "work";
  if (w == "personal") return "home";
  return w;
}

}  // namespace

std::string contact_kinds(const std::vector<std::string>& words) {
  std::vector<std::string> kinds;
  for (const std::string& group : words) {
    // "Work Fax", "voice,work" and "type=CELL;type=VOICE" are each several words.
    std::string word;
    for (size_t i = 0; i <= group.size(); ++i) {
      char c = i < group.size() ? group[i] : ',';
      if (c != ',' && c != ';' && c != ' ') {
        word.push_back(c);
        continue;
      }
      std::string k = kind_word(word);
      if (!k.empty() && std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
      word.clear();
    }
  }
  std::string out;
  for (const std::string& k : kinds) out += (out.empty() ? "" : ",") + k;
  return out;
}

void ContactParts::put_into(CardExt* contact) const {
  // The file's own slots first, then the numbers in order into the free ones.
  const Value* slot[2] = {nullptr, nullptr};
  std::vector<const Value*> rest;
  for (const Value& p : phones)
    if (!p.text.empty() && (p.slot == 1 || p.slot == 2) && !slot[p.slot - 1]) slot[p.slot - 1] = &p;
  for (const Value& p : phones) {
    if (p.text.empty() || (&p == slot[0] || &p == slot[1])) continue;
    if (p.slot == 0 && !slot[0])
      slot[0] = &p;
    else if (p.slot == 0 && !slot[1])
      slot[1] = &p;
    else
      rest.push_back(&p);
  }
  for (int i = 0; i < 2; ++i)
    if (slot[i])
      card_ext_put(contact, i == 0 ? CX_NUMBER_1 : CX_NUMBER_2, slot[i]->text, slot[i]->kind);
  for (const Value* p : rest) contact->items.push_back({CX_TEL, p->kind, p->text});

  // The file's own first address, else the first that may be the card's.
  const Value* primary = nullptr;
  for (const Value& m : mails)
    if (!m.text.empty() && m.slot == 1 && !primary) primary = &m;
  for (const Value& m : mails)
    if (!m.text.empty() && m.slot == 0 && !primary) primary = &m;
  if (primary) card_ext_put(contact, CX_EMAIL, primary->text, primary->kind);
  for (const Value& m : mails)
    if (!m.text.empty() && &m != primary) contact->items.push_back({CX_MAIL, m.kind, m.text});

  bool first = true;
  for (const Address& a : addresses) {
    bool any = false;
    for (const std::string& p : a.part) any = any || !p.empty();
    if (!any) continue;
    if (!first) {
      std::string value;
      for (int i = 0; i < 7; ++i) value += (i ? ";" : "") + vcard_escaped(a.part[i]);
      contact->items.push_back({CX_ADDRESS, a.kind, value});
      continue;
    }
    first = false;
    const std::pair<uint8_t, int> parts[] = {{CX_PO_BOX, 0}, {CX_EXTENDED, 1}, {CX_STREET, 2},
                                             {CX_CITY, 3},   {CX_PROVINCE, 4}, {CX_POSTAL, 5},
                                             {CX_COUNTRY, 6}};
    for (auto [tag, i] : parts)
      if (!a.part[i].empty()) card_ext_put(contact, tag, a.part[i]);
    if (!a.kind.empty()) card_ext_put(contact, CX_ADDRESS_KIND, a.kind);
  }
}

void put_birthday_parts(CardExt* contact, const std::string part[3]) {
  if (part[0].empty() && part[1].empty() && part[2].empty()) return;
  auto digits = [](const std::string& d, size_t most) {
    return d.size() <= most && d.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!part[1].empty() && !part[2].empty() && digits(part[0], 4) && digits(part[1], 2) &&
      digits(part[2], 2) && (part[0].empty() || part[0].size() == 4)) {
    auto two = [](const std::string& d) { return d.size() == 1 ? "0" + d : d; };
    std::string year = part[0].empty() ? "-" : part[0];
    contact->items.push_back({CX_BIRTHDAY, "", year + "-" + two(part[1]) + "-" + two(part[2])});
    return;
  }
  // Parts that make no date are kept as they are.
  const char* names[3] = {"X-BIRTHYEAR", "X-BIRTHMONTH", "X-BIRTHDAY"};
  for (int i = 0; i < 3; ++i)
    if (!part[i].empty())
      contact->items.push_back(
          {CX_VCARD, "", std::string(names[i]) + ":" + vcard_escaped(part[i])});
}
