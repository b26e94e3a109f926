// The three export layouts of one card, byte for byte.
#include <cstring>

#include "extract.h"

namespace {

// One exported field: where its text lies in the record and how many bytes
// are written (the field's width less its terminator).
struct ExportField {
  size_t offset;
  size_t length;
};

// The full field order of the Ascii and Comma layouts; Mail uses the first nine.
constexpr ExportField kFields[] = {
    {offsetof(CardRecord, first_name), sizeof(CardRecord::first_name) - 1},
    {offsetof(CardRecord, last_name), sizeof(CardRecord::last_name) - 1},
    {offsetof(CardRecord, company), sizeof(CardRecord::company) - 1},
    {offsetof(CardRecord, street_1), sizeof(CardRecord::street_1) - 1},
    {offsetof(CardRecord, street_2), sizeof(CardRecord::street_2) - 1},
    {offsetof(CardRecord, street_3), sizeof(CardRecord::street_3) - 1},
    {offsetof(CardRecord, city), sizeof(CardRecord::city) - 1},
    {offsetof(CardRecord, province), sizeof(CardRecord::province) - 1},
    {offsetof(CardRecord, postal_code), sizeof(CardRecord::postal_code) - 1},
    {offsetof(CardRecord, number_1), sizeof(CardRecord::number_1) - 1},
    {offsetof(CardRecord, number_2), sizeof(CardRecord::number_2) - 1},
    {offsetof(CardRecord, list_1), sizeof(CardRecord::list_1) - 1},
    {offsetof(CardRecord, list_2), sizeof(CardRecord::list_2) - 1},
    {offsetof(CardRecord, date_stamp), sizeof(CardRecord::date_stamp) - 1},
    {offsetof(CardRecord, time_stamp), sizeof(CardRecord::time_stamp) - 1},
    {offsetof(CardRecord, notes_1), sizeof(CardRecord::notes_1) - 1},
    {offsetof(CardRecord, notes_2), sizeof(CardRecord::notes_2) - 1},
};

constexpr size_t kAllFields = sizeof(kFields) / sizeof(kFields[0]);
constexpr size_t kMailFields = 9;
static_assert(kAllFields == 17, "seventeen exported fields");

constexpr size_t text_bytes(size_t count) {
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) n += kFields[i].length;
  return n;
}
// Each field plus its CR LF, and the blank line.
static_assert(text_bytes(kAllFields) + 2 * kAllFields + 2 == XTR_ASCII_CARD_SIZE, "Ascii size");
// Sixteen commas and one CR LF.
static_assert(text_bytes(kAllFields) + (kAllFields - 1) + 2 == XTR_COMMA_CARD_SIZE, "Comma size");
static_assert(text_bytes(kMailFields) + 2 * kMailFields + 2 == XTR_MAIL_CARD_SIZE, "Mail size");

char* put_field(char* out, const CardRecord& card, const ExportField& field) {
  std::memcpy(out, reinterpret_cast<const char*>(&card) + field.offset, field.length);
  return out + field.length;
}

char* put_crlf(char* out) {
  out[0] = '\r';
  out[1] = '\n';
  return out + 2;
}

// One field per line and a blank line after the card (Ascii and Mail).
size_t format_lines(const CardRecord& card, size_t count, char* out) {
  char* p = out;
  for (size_t i = 0; i < count; ++i) p = put_crlf(put_field(p, card, kFields[i]));
  p = put_crlf(p);
  return size_t(p - out);
}

size_t format_comma(const CardRecord& card, char* out) {
  char* p = out;
  for (size_t i = 0; i < kAllFields; ++i) {
    if (i > 0) *p++ = ',';
    p = put_field(p, card, kFields[i]);
  }
  p = put_crlf(p);
  return size_t(p - out);
}

}  // namespace

size_t xtr_card_size(int layout) {
  switch (layout) {
    case XTR_ASCII:
      return XTR_ASCII_CARD_SIZE;
    case XTR_COMMA:
      return XTR_COMMA_CARD_SIZE;
    case XTR_MAIL:
      return XTR_MAIL_CARD_SIZE;
    default:
      return 0;
  }
}

size_t xtr_format_card(int layout, const CardRecord& card, char* out) {
  switch (layout) {
    case XTR_ASCII:
      return format_lines(card, kAllFields, out);
    case XTR_COMMA:
      return format_comma(card, out);
    case XTR_MAIL:
      return format_lines(card, kMailFields, out);
    default:
      return 0;
  }
}

int xtr_write_card(int layout, const CardRecord& card, FILE* out) {
  char text[XTR_MAX_CARD_SIZE];
  size_t n = xtr_format_card(layout, card, text);
  if (n == 0) return XTR_BAD_LAYOUT;
  return std::fwrite(text, 1, n, out) == n ? XTR_OK : XTR_WRITE_FAILED;
}

int xtr_write_end(FILE* out) {
  return std::fwrite("\r\n", 1, 2, out) == 2 ? XTR_OK : XTR_WRITE_FAILED;
}
