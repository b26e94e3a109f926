// The three export layouts of a card, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "extract.h"

namespace {

// A field blank-filled to width - 1 and terminated, as the card program stores it.
template <size_t N>
void set(char (&field)[N], const char* text) {
  std::memset(field, ' ', N - 1);
  std::memcpy(field, text, std::strlen(text));
  field[N - 1] = '\0';
}

// Text padded with blanks to n characters.
std::string pad(const char* text, size_t n) {
  std::string s(text);
  s.resize(n, ' ');
  return s;
}

// The card: every field distinct; the fields that are never written carry
// bytes that would stand out if they leaked into the output.
CardRecord sample_card() {
  CardRecord c;
  std::memset(&c, '#', sizeof c);
  c.record_flag = 0;
  set(c.last_name, "BAKER");
  set(c.first_name, "Ann");
  c.card_number = 0x5a5a;  // "ZZ"
  set(c.date_stamp, "03/07/87");
  set(c.time_stamp, "09:05:03");
  c.card_type = 'D';
  set(c.list_1, "XMAS");
  set(c.list_2, "");
  set(c.company, "Acme, Inc");  // the comma is written as it is
  set(c.street_1, "1 Main St");
  set(c.street_2, "");
  set(c.city, "Toronto");
  set(c.province, "ON");
  set(c.postal_code, "M5V2T6");
  set(c.number_1, "(416)-555-1234");
  set(c.notes_1, "Likes tea");
  set(c.notes_2, "");
  set(c.street_3, "Suite 2");
  set(c.number_2, "(   )-   -    ");  // no digits typed: the literals only
  set(c.email, "someone@example.org");
  return c;
}

// The card's seventeen exported fields in their order, at their full widths.
const std::vector<std::string> kSampleFields = {
    pad("Ann", 19), pad("BAKER", 19),   pad("Acme, Inc", 19), pad("1 Main St", 19),
    pad("", 19),    pad("Suite 2", 19), pad("Toronto", 19),   "ON",
    "M5V2T6",       "(416)-555-1234",   "(   )-   -    ",     "XMAS    ",
    "        ",     "03/07/87",         "09:05:03",           pad("Likes tea", 39),
    pad("", 39),
};

std::string lines(size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) s += kSampleFields[i] + "\r\n";
  return s + "\r\n";
}

std::string comma_line() {
  std::string s;
  for (size_t i = 0; i < kSampleFields.size(); ++i) s += (i ? "," : "") + kSampleFields[i];
  return s + "\r\n";
}

// What xtr_write_card and xtr_write_end put into a stream.
std::string export_text(int layout, const std::vector<CardRecord>& cards) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  for (const CardRecord& card : cards) EXPECT_EQ(XTR_OK, xtr_write_card(layout, card, out));
  EXPECT_EQ(XTR_OK, xtr_write_end(out));
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

struct LayoutCase {
  const char* name;
  int layout;
  size_t card_size;
  std::string card;  // the bytes of the sample card
};

TEST(ExportLayout, CardsByteForByte) {
  const LayoutCase cases[] = {
      {"Ascii", XTR_ASCII, 315, lines(17)},
      {"Comma", XTR_COMMA, 297, comma_line()},
      {"Mail", XTR_MAIL, 161, lines(9)},
  };
  CardRecord card = sample_card();
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.card_size, c.card.size());
    EXPECT_EQ(c.card_size, xtr_card_size(c.layout));

    std::string one = export_text(c.layout, {card});
    EXPECT_EQ(c.card_size + 2, one.size());
    EXPECT_EQ(c.card + "\r\n", one);

    std::string three = export_text(c.layout, {card, card, card});
    EXPECT_EQ(c.card + c.card + c.card + "\r\n", three);

    EXPECT_EQ("\r\n", export_text(c.layout, {}));
  }
}

TEST(ExportLayout, MailLabelAsPrinted) {
  // The label as a reader would check it, line by line.
  std::string expected =
      "Ann                \r\n"
      "BAKER              \r\n"
      "Acme, Inc          \r\n"
      "1 Main St          \r\n"
      "                   \r\n"
      "Suite 2            \r\n"
      "Toronto            \r\n"
      "ON\r\n"
      "M5V2T6\r\n"
      "\r\n"
      "\r\n";
  EXPECT_EQ(expected, export_text(XTR_MAIL, {sample_card()}));
}

TEST(ExportLayout, FieldsAreWrittenAsStoredWithoutTrimmingOrQuoting) {
  CardRecord card = sample_card();
  // A full-width name with a quote and a comma: every byte goes out as it is.
  std::memcpy(card.first_name, "\"Jo\", nineteen char", 19);
  std::string text = export_text(XTR_COMMA, {card});
  EXPECT_EQ(0u, text.find("\"Jo\", nineteen char,BAKER"));
  // 16 separators, the company's comma and the name's: nothing is escaped.
  EXPECT_EQ(18, std::count(text.begin(), text.end(), ','));
}

TEST(ExportLayout, UnknownLayoutWritesNothing) {
  EXPECT_EQ(0u, xtr_card_size(0));
  EXPECT_EQ(0u, xtr_card_size(4));
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  EXPECT_EQ(XTR_BAD_LAYOUT, xtr_write_card(4, sample_card(), out));
  std::fclose(out);
  EXPECT_EQ(0u, size);
  std::free(buffer);
}

}  // namespace
