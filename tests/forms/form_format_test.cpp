// Layout of numeric values under numeric pictures: fill characters, literals
// between digits, signs, decimal places and overflow.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "forms.h"

namespace {

struct FormatCase {
  const char* picture;
  const char* value;
  const char* shown;
  int full;
};

const FormatCase kFormatCases[] = {
    {"###.##", "  12.5", " 12.50", 0},
    {"$#,###.##", "  1234.50", "$1,234.50", 1},
    {"**###.##", "   12.00", "***12.00", 0},
    {"$$####", "    12", "$$$$12", 0},
    {"$####", "   -5", "  $-5", 0},
    {"$#,###", "   123", "  $123", 0},  // a literal beyond the digits is not shown
    {"###", "12345", "***", 1},         // overflow without a fill character
    {"$###", "  12345", "$***", 1},     // overflow keeps the fill character
    {"###", "123", "123", 1},           // exactly full is not overflow
    {"#,###", " 1234", "1,234", 1},
    {"#,###", " -123", " -123", 0},  // a sign may stand in a literal's place
    {"-###", "  -5", "  -5", 0},
    {"###", "   ", "   ", 0},
    {"##.##", "  7", " 7.00", 0},  // no "." in the value: zero decimals
    {"##.#", " 1.25", " 1.2", 0},  // extra decimals are cut
    {"###", " 12.75", " 12", 0},   // no "." in the picture: integer part only
};

TEST(FormFormatNumber, CasesTable) {
  for (const FormatCase& c : kFormatCases) {
    char out[FORM_NUMBER_TEXT];
    std::memset(out, '?', sizeof out);
    const int full = form_format_number(out, c.value, c.picture);
    EXPECT_STREQ(out, c.shown) << c.picture << " / [" << c.value << "]";
    EXPECT_EQ(full, c.full) << c.picture << " / [" << c.value << "]";
  }
}

TEST(FormFormatNumber, OverlongPictureStaysInsideTheTextArea) {
  const std::string picture(60, '#');
  char out[FORM_NUMBER_TEXT];
  form_format_number(out, "7", picture.c_str());
  EXPECT_EQ(std::strlen(out), size_t(FORM_NUMBER_TEXT - 1));
  EXPECT_EQ(out[FORM_NUMBER_TEXT - 2], '7');
}

}  // namespace
