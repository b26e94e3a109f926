// Imported values stored the way the card program's own forms leave them,
// by the pictures of the card's field table and the form entry's rules.
#include <algorithm>
#include <cstring>

#include "card_text.h"
#include "forms.h"

const CardFormField* card_form_field_at(size_t offset) {
  for (const CardFormField& f : card_form_fields)
    if (f.offset == offset) return &f;
  return nullptr;
}

namespace {

// The positions of the field that the picture governs.
size_t picture_span(const CardFormField& f) {
  return std::min(std::strlen(f.picture), f.width - 1);
}

bool has_literals(const CardFormField& f) {
  for (size_t i = 0, span = picture_span(f); i < span; ++i)
    if (!form_is_input(f.picture[i])) return true;
  return false;
}

// "(ddd)-ddd-dddd" for "(999)-999-9999": the form a user types the field in.
std::string expected_form(const CardFormField& f) {
  std::string shown(f.picture, picture_span(f));
  for (char& c : shown)
    if (c == '9') c = 'd';
  return shown;
}

// A picture with literals (a telephone-style number) takes exactly as many
// characters as it has input positions; the separators people write around
// them are dropped, as the form's literals take their place.
int fit_template(const CardFormField& f, std::string_view text, char* dst, std::string* why) {
  // Text already in the form the field edits it in (a number typed only
  // in part, say) is stored as it is.
  bool in_form = text.size() <= picture_span(f);
  for (size_t i = 0; in_form && i < picture_span(f); ++i) {
    char c = i < text.size() ? text[i] : ' ';
    in_form = form_is_input(f.picture[i]) ? c == ' ' || form_typed_char(f.picture[i], c) == c
                                          : c == f.picture[i];
  }
  if (in_form) {
    std::memcpy(dst, text.data(), text.size());
    form_put_literals(dst, f.picture);
    return 0;
  }
  std::string kept;
  for (char c : text)
    if (std::strchr(" .-()", c) == nullptr) kept.push_back(c);
  form_put_literals(dst, f.picture);
  if (kept.empty()) return 0;
  size_t slots = 0;
  for (size_t i = 0; i < picture_span(f); ++i)
    if (form_is_input(f.picture[i])) ++slots;
  bool fits = kept.size() == slots;
  size_t k = 0;
  for (size_t i = 0; fits && i < picture_span(f); ++i) {
    if (!form_is_input(f.picture[i])) continue;
    int c = form_typed_char(f.picture[i], static_cast<unsigned char>(kept[k++]));
    if (c < 0)
      fits = false;
    else
      dst[i] = char(c);
  }
  if (fits) return 0;
  *why = std::string(f.name) + " \"" + std::string(text) + "\" is not of the form " +
         expected_form(f) + " (" + std::to_string(slots) + " digits)";
  return -1;
}

}  // namespace

int card_fit_field(const CardFormField& f, std::string_view text, bool truncate, char* dst,
                   int* cut, std::string* why) {
  std::memset(dst, ' ', f.width - 1);
  dst[f.width - 1] = '\0';
  if (has_literals(f)) return fit_template(f, text, dst, why);
  if (text.size() > f.width - 1) {
    if (!truncate) {
      *why = std::string(f.name) + " is too long (" + std::to_string(text.size()) +
             " characters, at most " + std::to_string(f.width - 1) + ")";
      return -1;
    }
    text = text.substr(0, f.width - 1);
    ++*cut;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The editor types only 32 to 127; letters of the code page above
    // them are kept as the form keeps what it did not type.
    if (i < picture_span(f) && c < 0x80) {
      int typed = form_typed_char(f.picture[i], c);
      if (typed < 0) {
        *why = std::string(f.name) + " takes no \"" + char(c) + "\" at position " +
               std::to_string(i + 1);
        return -1;
      }
      c = static_cast<unsigned char>(typed);
    }
    dst[i] = char(c);
  }
  return 0;
}

std::string card_field_utf8(const CardRecord& card, int field) {
  const CardField& cf = card_fields[field];
  const CardFormField* f = card_form_field_at(cf.offset);
  if (f && has_literals(*f)) {
    const char* p = reinterpret_cast<const char*>(&card) + cf.offset;
    bool typed = false;
    for (size_t i = 0, span = picture_span(*f); i < span && p[i] != '\0'; ++i)
      if (form_is_input(f->picture[i]) && p[i] != ' ') typed = true;
    if (!typed) return "";
  }
  std::string out;
  text_cp437_to_utf8(card_field_text(card, field), &out);
  return out;
}
