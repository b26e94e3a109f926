// What the card's fixed fields hold of a contact's values, and what the
// extended record holds beside them: each field group's value stored as the
// card program's forms would leave it, and in full where the card cannot
// hold it exactly.
#include <cstring>

#include "card_ext.h"
#include "forms.h"
#include "screen.h"

namespace {

struct Group {
  uint8_t tag;
  int fields[2];     // the card fields of the group (-1: none); STREET has three
  const char* kind;  // the default kind of a number or address
};

const Group groups[] = {
    {CX_FIRST, {CF_FIRST, -1}, ""},
    {CX_LAST, {CF_LAST, -1}, ""},
    {CX_COMPANY, {CF_COMPANY, -1}, ""},
    {CX_STREET, {CF_STREET_1, CF_STREET_2}, ""},
    {CX_CITY, {CF_CITY, -1}, ""},
    {CX_PROVINCE, {CF_PROVINCE, -1}, ""},
    {CX_POSTAL, {CF_POSTAL, -1}, ""},
    {CX_NUMBER_1, {CF_NUMBER_1, -1}, "work"},
    {CX_NUMBER_2, {CF_NUMBER_2, -1}, "home"},
    {CX_LISTS, {CF_LIST_1, CF_LIST_2}, ""},
    {CX_NOTES, {CF_NOTES_1, CF_NOTES_2}, ""},
    {CX_EMAIL, {CF_EMAIL, -1}, ""},
};

const Group* group_of(uint8_t tag) {
  for (const Group& g : groups)
    if (g.tag == tag) return &g;
  return nullptr;
}

char* field_at(CardRecord* card, int field) {
  return reinterpret_cast<char*>(card) + card_fields[field].offset;
}
const char* field_at(const CardRecord& card, int field) {
  return reinterpret_cast<const char*>(&card) + card_fields[field].offset;
}

const CardFormField* form_field(int field) {
  for (const CardFormField& f : card_form_fields)
    if (f.offset == card_fields[field].offset) return &f;
  return nullptr;
}

bool is_number(int field) { return field == CF_NUMBER_1 || field == CF_NUMBER_2; }

// The field's text as stored, trailing blanks removed, in UTF-8.
void put_text_of(const CardRecord& card, int field, std::string* out) {
  const char* p = field_at(card, field);
  size_t n = strnlen(p, card_fields[field].width - 1);
  // Blank-filled fields: the trailing blanks go eight at a time first.
  while (n >= 8 && std::memcmp(p + n - 8, "        ", 8) == 0) n -= 8;
  while (n > 0 && p[n - 1] == ' ') --n;
  text_cp437_to_utf8(std::string_view(p, n), out);
}

std::string text_of(const CardRecord& card, int field) {
  std::string out;
  put_text_of(card, field, &out);
  return out;
}

// Whether a position of a number's picture holds a digit: else it is none.
bool number_typed(const CardRecord& card, int field) {
  const char* p = field_at(card, field);
  const char* picture = form_field(field)->picture;
  for (size_t i = 0; picture[i] && p[i]; ++i)
    if (form_is_input(picture[i]) && p[i] != ' ') return true;
  return false;
}

// A number's text, or "" when no position of its picture holds a digit.
std::string number_of(const CardRecord& card, int field) {
  return number_typed(card, field) ? text_of(card, field) : "";
}

// Appends the second field of a group after the separator, and takes both
// back when it is empty.
size_t put_joined(const CardRecord& card, int field, char separator, std::string* out) {
  size_t mark = out->size();
  out->push_back(separator);
  put_text_of(card, field, out);
  size_t added = out->size() - mark - 1;
  if (added == 0) out->resize(mark);
  return added;
}

void blank(CardRecord* card, int field) {
  char* p = field_at(card, field);
  std::memset(p, ' ', card_fields[field].width - 1);
  p[card_fields[field].width - 1] = '\0';
  if (is_number(field)) form_put_literals(p, form_field(field)->picture);
}

size_t chars_of(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

// Text into a text field: the code page (transliterated), each input
// position as the form types it, cut to the field.
int fit_text(CardRecord* card, int field, std::string_view value) {
  bool changed = false;
  std::string bytes = card_ext_to_cp437(value, &changed);
  int flags = changed ? CARD_EXT_CHANGED : 0;
  size_t room = card_fields[field].width - 1;
  if (bytes.size() > room) {
    bytes.resize(room);
    flags |= CARD_EXT_CUT;
  }
  while (!bytes.empty() && bytes.back() == ' ') bytes.pop_back();
  blank(card, field);
  const CardFormField* f = form_field(field);
  char* dst = field_at(card, field);
  for (size_t i = 0; i < bytes.size(); ++i) {
    int c = static_cast<unsigned char>(bytes[i]);
    if (f && i < std::strlen(f->picture)) {
      int typed = form_typed_char(f->picture[i], c);
      if (typed >= 0 && typed != c) flags |= CARD_EXT_CHANGED;
      if (typed >= 0) c = typed;
    }
    dst[i] = char(c);
  }
  return flags;
}

// A number into its picture: ten digits (after a leading 1 or +1), with
// the separators people write; or text already in the picture's form.
// Anything else leaves the field blank.
int fit_number(CardRecord* card, int field, std::string_view value) {
  blank(card, field);
  if (value.empty()) return 0;
  const char* picture = form_field(field)->picture;
  char* dst = field_at(card, field);
  size_t span = std::strlen(picture);
  bool in_form = value.size() <= span;
  for (size_t i = 0; in_form && i < span; ++i) {
    char c = i < value.size() ? value[i] : ' ';
    in_form = form_is_input(picture[i]) ? c == ' ' || (c >= '0' && c <= '9') : c == picture[i];
  }
  if (in_form) {
    std::memcpy(dst, value.data(), value.size());
    return 0;
  }
  std::string digits;
  bool plus = false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c >= '0' && c <= '9')
      digits.push_back(c);
    else if (c == '+' && digits.empty() && !plus)
      plus = true;
    else if (!std::strchr(" .-()", c))
      return CARD_EXT_LEFT_OUT;
  }
  if (digits.size() == 11 && digits[0] == '1')
    digits.erase(0, 1);
  else if (plus || digits.size() != 10)
    return CARD_EXT_LEFT_OUT;
  size_t k = 0;
  for (size_t i = 0; i < span; ++i)
    if (form_is_input(picture[i])) dst[i] = digits[k++];
  return 0;
}

// An address is stored only as it is written: a cut or changed one would
// be another person's.
int fit_email(CardRecord* card, std::string_view value) {
  blank(card, CF_EMAIL);
  if (value.empty()) return 0;
  if (value.size() > card_fields[CF_EMAIL].width - 1) return CARD_EXT_LEFT_OUT;
  for (unsigned char c : value)
    if (c <= 0x20 || c >= 0x7F) return CARD_EXT_LEFT_OUT;
  std::memcpy(field_at(card, CF_EMAIL), value.data(), value.size());
  return 0;
}

std::vector<std::string> split(std::string_view value, char at) {
  std::vector<std::string> out(1);
  for (char c : value) {
    if (c == at)
      out.emplace_back();
    else if (c != '\r')
      out.back().push_back(c);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, size_t from, const char* between) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) out += (i > from ? between : "") + parts[i];
  return out;
}

// The parts of a group's value that its fields stand for, in their order.
std::vector<std::string> parts_of(const Group& g, std::string_view value) {
  switch (g.tag) {
    case CX_STREET: {
      // Lines 1 and 2 each in its field, the rest in the third.
      std::vector<std::string> lines = split(value, '\n');
      lines.resize(std::max<size_t>(lines.size(), 3));
      return {lines[0], lines[1], join(lines, 2, ", ")};
    }
    case CX_NOTES: {
      std::string one, two;
      notes_split(value, &one, &two);
      return {one, two};
    }
    case CX_LISTS: {
      std::vector<std::string> lists = split(value, ',');
      lists.resize(std::max<size_t>(lists.size(), 2));
      return {lists[0], join(lists, 1, ",")};
    }
    default:
      return {std::string(value)};
  }
}

std::vector<int> fields_of(const Group& g) {
  if (g.tag == CX_STREET) return {CF_STREET_1, CF_STREET_2, CF_STREET_3};
  std::vector<int> out;
  for (int f : g.fields)
    if (f >= 0) out.push_back(f);
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string card_ext_to_cp437(std::string_view utf8, bool* changed) {
  std::string out, one, why;
  *changed = false;
  for (size_t i = 0; i < utf8.size();) {
    size_t start = i;
    long u = utf8_next(utf8, &i);
    if (u < 0) {
      ++i;  // a byte that starts no character
      out.push_back('?');
      *changed = true;
      continue;
    }
    int c = cp437_from_code_point(char32_t(u));
    if (c >= 0x20) {
      out.push_back(char(c));
      continue;
    }
    *changed = true;
    bool translit = false;
    if (u >= 0x20 && text_to_cp437(utf8.substr(start, i - start), true, &one, &translit, &why) == 0)
      out += one;
    else
      out.push_back(u < 0x20 ? ' ' : '?');
  }
  return out;
}

void card_ext_card_value_to(const CardRecord& card, uint8_t tag, std::string* out) {
  out->clear();
  const Group* g = group_of(tag);
  if (!g) return;
  switch (tag) {
    case CX_STREET: {
      // A blank line between two stays; blank lines at the end are left out.
      put_text_of(card, CF_STREET_1, out);
      size_t two_at = out->size();
      out->push_back('\n');
      put_text_of(card, CF_STREET_2, out);
      bool two = out->size() > two_at + 1;
      if (put_joined(card, CF_STREET_3, '\n', out) == 0 && !two) out->resize(two_at);
      return;
    }
    case CX_NOTES:
      put_text_of(card, CF_NOTES_1, out);
      put_joined(card, CF_NOTES_2, '\n', out);
      return;
    case CX_LISTS:
      put_text_of(card, CF_LIST_1, out);
      put_joined(card, CF_LIST_2, ',', out);
      return;
    case CX_NUMBER_1:
    case CX_NUMBER_2:
      if (number_typed(card, g->fields[0])) put_text_of(card, g->fields[0], out);
      return;
    default:
      put_text_of(card, g->fields[0], out);
  }
}

std::string card_ext_card_value(const CardRecord& card, uint8_t tag) {
  std::string out;
  card_ext_card_value_to(card, tag, &out);
  return out;
}

std::string_view card_ext_value_view(const CardRecord& card, const CardExt& ext, uint8_t tag,
                                     std::string* scratch) {
  if (const CardExtItem* item = card_ext_find(ext, tag)) return item->value;
  card_ext_card_value_to(card, tag, scratch);
  return *scratch;
}

std::string card_ext_value(const CardRecord& card, const CardExt& ext, uint8_t tag) {
  std::string scratch;
  return std::string(card_ext_value_view(card, ext, tag, &scratch));
}

std::string card_ext_kind(const CardExt& ext, uint8_t tag) {
  const CardExtItem* item = card_ext_find(ext, tag);
  if (item && !item->type.empty()) return item->type;
  const Group* g = group_of(tag);
  return g ? g->kind : "";
}

int card_ext_set_value(CardRecord* card, CardExt* ext, uint8_t tag, std::string_view value,
                       std::string_view kind) {
  const Group* g = group_of(tag);
  if (!g) return 0;
  // A number of the picture's literals alone, as a form leaves a blank one, is none.
  if ((tag == CX_NUMBER_1 || tag == CX_NUMBER_2) &&
      value.find_first_not_of(" ()-.") == std::string_view::npos)
    value = "";
  std::vector<int> fields = fields_of(*g);
  std::vector<std::string> parts = parts_of(*g, value);
  int flags = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    int f = fields[i];
    if (is_number(f))
      flags |= fit_number(card, f, parts[i]);
    else if (f == CF_EMAIL)
      flags |= fit_email(card, parts[i]);
    else
      flags |= fit_text(card, f, parts[i]);
  }
  std::string stored = card_ext_card_value(*card, tag);
  // More lines or lists than the fields have, run together in the last one.
  if (flags == 0 && stored != value && !is_number(fields[0])) flags |= CARD_EXT_CHANGED;
  std::string own_kind = lower(kind);
  if (own_kind == g->kind) own_kind.clear();
  if (value.empty() || (stored == value && own_kind.empty()))
    card_ext_remove(ext, tag);
  else
    card_ext_put(ext, tag, value, own_kind);
  return flags;
}

bool card_ext_is_cut(const CardExt& ext, uint8_t tag) {
  const CardExtItem* item = card_ext_find(ext, tag);
  const Group* g = group_of(tag);
  if (!item || !g) return false;
  std::vector<int> fields = fields_of(*g);
  std::vector<std::string> parts = parts_of(*g, item->value);
  for (size_t i = 0; i < fields.size(); ++i)
    if (chars_of(parts[i]) > card_fields[fields[i]].width - 1) return true;
  return false;
}

bool card_ext_field_text(const CardRecord& card, const CardExt& ext, int field, std::string* text) {
  for (const Group& g : groups) {
    std::vector<int> fields = fields_of(g);
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] != field) continue;
      const CardExtItem* item = card_ext_find(ext, g.tag);
      if (!item) return false;
      std::vector<std::string> parts = parts_of(g, item->value);
      *text = parts[i];
      // A part the card holds as it is needs nothing more.
      std::string own = is_number(field) ? number_of(card, field) : text_of(card, field);
      return *text != own;
    }
  }
  return false;
}
