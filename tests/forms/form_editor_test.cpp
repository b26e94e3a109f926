// The text editor, the number editor and the decimal places, driven by
// scripted keys on the bare memory display.
#include "form_fixture.h"
#include "key_decode.h"

#include <cstring>
#include <string>

namespace {

// With no window open, row and column here are plain screen coordinates, so the tests subtract
// kCol from the cursor column to get an offset within the field.
constexpr int kRow = 2;
constexpr int kCol = 5;
constexpr int kAttr = 0x70;

constexpr int BS = KC_BACKSPACE, ENTER = KC_ENTER, LEFT = KC_LEFT, RIGHT = KC_RIGHT, INS = KC_INS,
              DEL = KC_DEL;

// One scripted edit and what it must leave behind. The two positions count differently: start
// counts from 1, while pos is an offset from 0. Start 3 on "abcd" puts 'z' in the third place,
// giving "abzd" with the cursor at pos 3.
struct TextCase {
  const char* name;
  const char* picture;
  const char* value;      // before the edit
  int16_t start;          // start position from 1, or -1
  std::vector<int> keys;  // Enter is added at the end
  const char* result;
  int pos;  // cursor position when the edit ends
  long beeps;
};

// Rows for the less obvious rules. In "xxx" over "abc", two Rights reach offset 2, 'z' is stored
// there and the cursor stays, so 'y' beeps; Left then 'q' writes offset 1 and steps back to offset
// 2, which takes 'r': "aqr", one beep. Insert and Del shift characters within a run of one picture
// character, so under "Xxxx" an inserted 'z' replaces the 'A' and moves nothing.
const TextCase kTextCases[] = {
    {"starts under the first input position",
     "(999)-999-9999",
     "(   )-   -    ",
     -1,
     {},
     "(   )-   -    ",
     1,
     0},
    {"typing skips literals, letters beep",
     "(999)-999-9999",
     "(   )-   -    ",
     -1,
     {'5', '5', '5', '1', '2', 'a'},
     "(555)-12 -    ",
     8,
     1},
    {"left skips literals",
     "(999)-999-9999",
     "(555)-12 -    ",
     -1,
     {RIGHT, RIGHT, RIGHT, LEFT},
     "(555)-12 -    ",
     3,
     0},
    {"upper-casing, full field beeps, backspace at the last position",
     "XX",
     "  ",
     -1,
     {'a', 'b', 'c', BS},
     "A ",
     1,
     1},
    {"picture classes", "A9a", "   ", -1, {'b', 'x', '1', 'c', '2'}, "B1c", 2, 2},
    {"left at first and right at last beep", "xx", "ab", -1, {LEFT, RIGHT, RIGHT}, "ab", 1, 2},
    {"overtyping the last position once, again after moving back",
     "xxx",
     "abc",
     -1,
     {RIGHT, RIGHT, 'z', 'y', LEFT, 'q', 'r'},
     "aqr",
     2,
     1},
    {"insert mode loses the last character", "xxxx", "abcd", -1, {INS, 'Z'}, "Zabc", 1, 0},
    {"insert stays within the run of one picture character",
     "Xxxx",
     "Abcd",
     -1,
     {INS, 'z'},
     "Zbcd",
     1,
     0},
    {"insert at the last position takes one character",
     "xx",
     "ab",
     -1,
     {INS, RIGHT, 'z', 'y'},
     "az",
     1,
     1},
    {"del blanks only a run of one", "Xxxxxx", "Abcdef", -1, {DEL}, " bcdef", 0, 0},
    {"del pulls the run left", "Xxxxxx", "Abcdef", -1, {RIGHT, DEL}, "Acdef ", 1, 0},
    {"backspace deletes before the cursor", "xxxx", "abcd", -1, {RIGHT, RIGHT, BS}, "acd ", 1, 0},
    {"backspace at the first position beeps", "xxxx", "abcd", -1, {BS}, "abcd", 0, 1},
    {"value shorter than the picture", "xxxxx", "ab", -1, {RIGHT, RIGHT, 'z'}, "az", 1, 1},
    {"value longer than the picture", "xx", "abcd", -1, {RIGHT, RIGHT, 'z'}, "azcd", 1, 1},
    {"start position", "xxxx", "abcd", 3, {'z'}, "abzd", 3, 0},
    {"start outside the field goes to the first position", "(99)", "(12)", 4, {}, "(12)", 1, 0},
    {"other keys beep", "xx", "ab", -1, {KC_F1, 7}, "ab", 0, 2},
    // Code page 437: 130 é, 144 É, 138 è, 164 ñ, 165 Ñ, 225 ß, 234 Ω, 176 a shade.
    {"code page letters and symbols",
     "xxxx",
     "    ",
     -1,
     {130, 225, 234, 176},
     "\x82\xE1\xEA\xB0",
     3,
     0},
    {"X upper-cases through the code page where it has the capital",
     "XXXX",
     "    ",
     -1,
     {130, 164, 138, 225},
     "\x90\xA5\x8A\xE1",
     3,
     0},
    {"a character the page lacks beeps, so do 255 and code page letters under A and 9",
     "xA9",
     "   ",
     -1,
     {KC_UNMAPPED_CHAR, 255, 'q', 130, 'b', 130, '1'},
     "qB1",
     2,
     4},
    {"no input position: keys beep, nothing changes", "--", "ab", -1, {'x', LEFT, DEL}, "ab", 0, 3},
    {"empty value has no input position", "xxx", "", -1, {'x'}, "", 0, 1},
};

class TextEditorTest : public FormTest {};

// The rows share one test but must not share state: a row that presses Ins would otherwise leave
// insert mode on for the next, and beeps would add up. SetUp and TearDown therefore run again for
// every row, on top of the calls gtest makes, and have to stand being repeated.
TEST_F(TextEditorTest, KeysTable) {
  for (const TextCase& c : kTextCases) {
    SetUp();
    // strcpy does not check the size, so a row's value may have at most 31 characters.
    char value[32];
    std::strcpy(value, c.value);
    // Drawing the value first lets the display check below cover the characters that no key
    // touches as well.
    scr_print_at(kRow, kCol, value, kAttr);
    std::vector<int> keys = c.keys;
    keys.push_back(ENTER);
    kbd_memory_feed(keys);

    const int key = form_edit_text(kRow, kCol, value, c.picture, kAttr, c.start);

    EXPECT_EQ(key, ENTER) << c.name;
    EXPECT_STREQ(value, c.result) << c.name;
    EXPECT_EQ(cursor_col() - kCol, c.pos) << c.name;
    EXPECT_EQ(vid_memory_beeps(), c.beeps) << c.name;
    // Compared over the value's length, not the picture's, because a value may be shorter or
    // longer than its picture.
    EXPECT_EQ(shown(kRow, kCol, std::strlen(value)), value) << c.name << ": display";
    // Nothing may be left over: a key still waiting would mean that the edit ended before Enter.
    EXPECT_EQ(kbd_memory_pending(), 0) << c.name;
    TearDown();
  }
}

// Under "xx" the 'z' is stored; under "--" there is no position to put it in. The ending key has
// to work in both states, so a field without input positions can still be left.
TEST_F(TextEditorTest, EndingKeysAreReturned) {
  for (int end : {KC_ESC, KC_HOME, KC_UP, KC_PGUP, KC_END, KC_DOWN, KC_PGDN}) {
    for (const char* picture : {"xx", "--"}) {
      char value[] = "ab";
      kbd_memory_feed({'z', end});
      EXPECT_EQ(form_edit_text(kRow, kCol, value, picture, kAttr, -1), end) << picture;
    }
  }
}

// What the terminal sends for typed characters, decoded as its back end
// decodes them, reaches the field as code page characters.
TEST_F(TextEditorTest, TypedUtf8IsStoredAsCodePageCharacters) {
  // The decoder takes single bytes, and a typed character may need two or three of them. After
  // each byte the inner loop drains the finished keys until take() goes negative. The bytes are
  // unsigned so that those from 0x80 up do not turn negative where char is signed.
  KbdDecoder decoder;
  std::vector<int> keys;
  // The literal is split before the "a" because a hex escape runs on through hex digits: "\xACa"
  // would be read as one escape. The expected value below is split for the same reason.
  for (unsigned char b : std::string("\xC3\xA9\xC3\x9F\xCE\xA9\xE2\x82\xAC"
                                     "a")) {  // éßΩ€a
    decoder.feed(b);
    for (int k; (k = decoder.take()) >= 0;) keys.push_back(k);
  }
  keys.push_back(ENTER);
  kbd_memory_feed(keys);
  char value[] = "     ";
  EXPECT_EQ(form_edit_text(kRow, kCol, value, "Xxxxx", kAttr, -1), ENTER);
  EXPECT_STREQ(value,
               "\x90\xE1\xEA"
               "a ");  // É (the first position is "X"), ß, Ω; € beeped
  EXPECT_EQ(vid_memory_beeps(), 1);
}

// The value and its display are kept apart because they can differ: literals are shown but not
// stored (" 1234" appears as "1,234" under "#,###"), and an overflowing value appears as stars.
struct NumberCase {
  const char* name;
  const char* picture;
  const char* value;
  std::vector<int> keys;  // Enter is added at the end
  const char* result;
  const char* shown;
  long beeps;
};

// Digits push the number left: from "  0", '1' replaces the lone zero, then '2' and '3' give
// "123", and '4' finds no room. A value that arrives already filling the picture still takes one
// digit, so "  123" becomes " 1234" under "###" and shows "***". In the decimal places a surplus
// digit is dropped without a beep, unlike in the integer part.
const NumberCase kNumberCases[] = {
    {"digits enter from the right, a fourth beeps",
     "###",
     "  0",
     {'1', '2', '3', '4'},
     "123",
     "123",
     1},
    {"no leading zero", "###", "  0", {'0'}, "  0", "  0", 1},
    {"zero after a digit", "###", "  0", {'1', '0'}, " 10", " 10", 0},
    {"backspace shifts right", "###", "  0", {'1', '2', '3', BS}, " 12", " 12", 0},
    {"backspace to empty leaves a zero", "###", "  7", {BS}, "  0", "  0", 0},
    {"full starts at 0: one digit shifts in, overflow shows, the next beeps",
     "###",
     "  123",
     {'4', '5'},
     " 1234",
     "***",
     1},
    {"sign then digits", "-###", "    ", {'-', '5'}, "  -5", "  -5", 0},
    {"a sign replaces the lone zero", "-###", "   0", {'-', '5'}, "  -5", "  -5", 0},
    {"only one sign", "-###", "    ", {'-', '+'}, "   -", "   -", 1},
    {"no sign after digits", "-###", "   5", {'-'}, "   5", "   5", 1},
    {"no sign in an unsigned picture", "###", "  0", {'-', '+'}, "  0", "  0", 2},
    {"a minus in an unsigned picture is dropped", "###", " -5", {}, "  5", "  5", 0},
    {"no room when the first position holds a sign",
     "-####",
     "-1234",
     {'5', '0'},
     "-1234",
     "-1234",
     2},
    {"literals between digits", "#,###", "    0", {'1', '2', '3', '4'}, " 1234", "1,234", 0},
    {"no integer position: digits beep, backspace does nothing",
     "##.#",
     ".5",
     {'5', BS},
     ".5",
     "  .5",
     1},
    {"del without decimals beeps", "###", "  5", {DEL}, "  5", "  5", 1},
    {"decimal places", "###.##", " 12.50", {'.', '7', '3', '4'}, " 12.73", " 12.73", 0},
    {"backspace in the decimal places, back to the integer part",
     "###.##",
     " 12.73",
     {DEL, BS, BS, '.', '4'},
     "124.00",
     "124.00",
     0},
    {"decimals ignore other keys", "##.#", " 1.0", {'.', 'x', '9', '8'}, " 1.9", " 1.9", 0},
    {"code page characters beep", "###", "  0", {130, 225, KC_UNMAPPED_CHAR}, "  0", "  0", 3},
};

class NumberEditorTest : public FormTest {};

TEST_F(NumberEditorTest, KeysTable) {
  for (const NumberCase& c : kNumberCases) {
    SetUp();
    char value[32];
    std::strcpy(value, c.value);
    std::vector<int> keys = c.keys;
    keys.push_back(ENTER);
    kbd_memory_feed(keys);

    // The call goes through the general field editor, with the picture to tell it that this is a
    // number.
    const int key = form_edit_field(kRow, kCol, value, c.picture, kAttr, 0x07, nullptr);

    EXPECT_EQ(key, ENTER) << c.name;
    EXPECT_STREQ(value, c.result) << c.name;
    // The display is checked against its own column, over that text's length, since it may be
    // wider than the value: ".5" shows as "  .5" under "##.#".
    EXPECT_EQ(shown(kRow, kCol, std::strlen(c.shown)), c.shown) << c.name;
    EXPECT_EQ(vid_memory_beeps(), c.beeps) << c.name;
    TearDown();
  }
}

// Enter is the sole key, so the cursor is still where the editor first put it. The offset is that
// of the last digit place before the decimal point, with literals counted: 5 in "$#,###". A
// trailing sign is passed over, giving 1 in "##-".
TEST_F(NumberEditorTest, CursorOnTheLastIntegerPosition) {
  struct {
    const char *picture, *value;
    int col;
  } cases[] = {{"###.##", " 12.50", 2}, {"$#,###", "  1234", 5}, {"##-", " 5", 1}};
  for (const auto& c : cases) {
    char value[16];
    std::strcpy(value, c.value);
    kbd_memory_feed({ENTER});
    form_edit_number(kRow, kCol, value, c.picture, kAttr);
    EXPECT_EQ(cursor_col() - kCol, c.col) << c.picture;
  }
}

TEST_F(NumberEditorTest, DecimalPlacesEndOnTheirKeys) {
  // The casts give the braced list a single element type, without which the loop does not compile.
  for (int end : {ENTER, int(KC_ESC), int('.'), int(KC_UP), int(DEL)}) {
    char value[] = " 1.25";
    // "." hands back to the integer part, which then ends on Enter.
    if (end == '.')
      kbd_memory_feed({'.', '.', ENTER});
    else
      kbd_memory_feed({'.', end});
    const int key = form_edit_number(kRow, kCol, value, "##.##", kAttr);
    // Del has two roles: in the integer part it opens the decimal places, but pressed inside them
    // it ends the edit and is returned to the caller.
    EXPECT_EQ(key, end == '.' ? ENTER : end);
    EXPECT_EQ(kbd_memory_pending(), 0);
  }
}

}  // namespace
