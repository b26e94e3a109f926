// The code page's case and fold lookups: upper case where the page holds the
// capital, and the fold used to compare text without case and accents.
#include <gtest/gtest.h>

#include <string>

#include "key_decode.h"
#include "screen.h"

namespace {

std::string folded(int code) {
  char out[SCR_FOLD_MAX];
  int n = scr_char_fold(code, out);
  return std::string(out, static_cast<size_t>(n));
}

TEST(CodePage, UpperCase) {
  const struct {
    int code, upper;
    const char* what;
  } cases[] = {
      {'a', 'A', "a"},       {'Z', 'Z', "Z"}, {'5', '5', "5"},       {130, 144, "é"},
      {144, 144, "É"},       {129, 154, "ü"}, {132, 142, "ä"},       {134, 143, "å"},
      {135, 128, "ç"},       {145, 146, "æ"}, {148, 153, "ö"},       {164, 165, "ñ"},
      {229, 228, "σ"},       {237, 232, "φ"}, {138, 138, "è: no È"}, {160, 160, "á: no Á"},
      {152, 152, "ÿ: no Ÿ"}, {225, 225, "ß"}, {224, 224, "α: no Α"}, {230, 230, "µ"},
      {171, 171, "½"},       {206, 206, "╬"}, {1, 1, "☺"},           {255, 255, "no-break space"},
  };
  for (const auto& c : cases) EXPECT_EQ(scr_char_upper(c.code), c.upper) << c.what;
  for (int code = 0; code < 256; code++)
    EXPECT_EQ(scr_char_upper(scr_char_upper(code)), scr_char_upper(code)) << code;
}

TEST(CodePage, FoldIgnoresCaseAndAccents) {
  const struct {
    int code;
    const char* fold;
    const char* what;
  } cases[] = {
      {'e', "E", "e"},    {'E', "E", "E"},    {130, "E", "é"},    {144, "E", "É"},
      {138, "E", "è"},    {136, "E", "ê"},    {128, "C", "Ç"},    {135, "C", "ç"},
      {143, "A", "Å"},    {160, "A", "á"},    {164, "N", "ñ"},    {153, "O", "Ö"},
      {129, "U", "ü"},    {152, "Y", "ÿ"},    {141, "I", "ì"},    {225, "SS", "ß"},
      {145, "\x92", "æ"}, {146, "\x92", "Æ"}, {229, "\xE4", "σ"}, {224, "\xE0", "α"},
      {155, "\x9B", "¢"}, {166, "\xA6", "ª"}, {'5', "5", "5"},    {'@', "@", "@"},
  };
  for (const auto& c : cases) EXPECT_EQ(folded(c.code), c.fold) << c.what;
  // Every character folds as its upper case does.
  for (int code = 0; code < 256; code++)
    EXPECT_EQ(folded(code), folded(scr_char_upper(code))) << code;
}

}  // namespace

// Every character of the page written as UTF-8 reads back as the same
// character through the keyboard's decoder.
TEST(CodePage, Utf8RoundTripsThroughTheKeyDecoder) {
  for (int code = 0x80; code < 0xFF; ++code) {
    char bytes[SCR_UTF8_MAX];
    int n = scr_char_utf8(code, bytes);
    ASSERT_GE(n, 2) << code;
    KbdDecoder d;
    for (int i = 0; i < n; ++i) d.feed(static_cast<unsigned char>(bytes[i]));
    EXPECT_EQ(d.take(), code) << code;
  }
}
