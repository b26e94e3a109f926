// Declaring and showing fields, and the form read loop: navigation, check
// routines, messages, the window move during a field.
#include "form_fixture.h"

#include <cstring>

namespace {

constexpr int ENTER = KC_ENTER, ESC = KC_ESC;

// The program window of the tests: framed, so buffer (r, c) is screen (4 + r, 11 + c).
constexpr int kFlags = WF_BORDER | WF_SHOWN | WF_CURSOR | WF_CONTROL | WF_STYLE_SINGLE_DOUBLE;
// Returns the window's number, which indexes win_table. The frame takes row 3 and column 10, so
// the inside starts one further on each way; kTop and kLeft below must change along with these
// arguments.
int open_window() { return win_open(3, 10, 18, 67, "[ T ]", kFlags, 0, 0, 1, ' '); }
constexpr int kTop = 4, kLeft = 11;
// Colours expected in that window: its plain background, a field at rest and a field being edited.
constexpr int kSchemeBase = 0x1E, kSchemeField = 0x1F, kSchemeActive = 0x70;

class FormDeclareTest : public FormTest {};

// Declaring a field may change the caller's value as well as draw it, and the two can differ: a
// value of two blanks under "##.##" is left alone yet shows as "  .00".
struct SayCase {
  const char* picture;
  const char* value;
  const char* after;  // the value once declared
  const char* shown;  // what the display shows from the field's column
};

const SayCase kSayCases[] = {
    {"(999)-999-9999", "              ", "(   )-   -    ", "(   )-   -    "},
    {"(99)", "  ", "( ", "(  "},               // only the value's length is shown
    {"###.##", "      ", "   .00", "   .00"},  // a blank number gets its decimals
    {"###.##", "  5.  ", "  5.00", "  5.00"},
    {"##.##", "  ", "  ", "  .00"},  // too short to take a "."
    {"###", "  7", "  7", "  7"},
    {"##.#", " 5 ", " 5 ", "  .0"},  // no "." in the value: its digits stay
    {nullptr, "ab", "ab", "ab "},
};

TEST_F(FormDeclareTest, ShowsFieldsAndCompletesValues) {
  int row = 0;
  for (const SayCase& c : kSayCases) {
    // The form keeps pointing at the caller's array, as form_read writes its results there. These
    // arrays end with each round, so this form must not be read.
    char value[32];
    std::strcpy(value, c.value);
    EXPECT_EQ(form_add_plain_field(static_cast<int16_t>(row), 3, value, c.picture), 0);
    // A null picture can be streamed here because gtest prints a null pointer as "(null)".
    EXPECT_STREQ(value, c.after) << c.picture;
    EXPECT_EQ(shown(row, 3, std::strlen(c.shown)), c.shown) << c.picture;
    ++row;
  }
}

// The form takes FORM_MAX_FIELDS fields and answers the next with -1. The extra field has the
// picture "(9" on purpose: completing it would put a "(" in the value and on the display, so two
// untouched blanks show that the refusal comes before either step.
TEST_F(FormDeclareTest, SixtyFourthFieldIsRefused) {
  static char values[FORM_MAX_FIELDS][2];
  for (auto& v : values) {
    std::strcpy(v, " ");
    ASSERT_EQ(form_add_plain_field(0, 0, v, "x"), 0);
  }
  char extra[] = "  ";
  EXPECT_EQ(form_add_plain_field(5, 5, extra, "(9"), -1);
  EXPECT_EQ(form_main.count, FORM_MAX_FIELDS);
  EXPECT_STREQ(extra, "  ");
  EXPECT_EQ(shown(5, 5, 2), "  ");
}

TEST_F(FormDeclareTest, MessagePositionReturnsThePreviousOne) {
  EXPECT_EQ(form_set_message_pos(12, 17), 0);
  // The old position comes back packed as row * 256 + column, here 3089. The first call returned 0
  // because SetUp had set (0, 0).
  EXPECT_EQ(form_set_message_pos(1, 2), 12 * 256 + 17);
}

// The same kind of declaration is made before and after a window opens. Without one, the colours
// come from the screen settings and the form's window is 0; with one, they come from the window,
// and the form takes on its number.
TEST_F(FormDeclareTest, DefaultColoursComeFromTheWindowOrTheScreen) {
  scr_set_color(COLOR_KIND_FIELD, 0x1A);
  char bare[] = "ab";
  form_add_plain_field(2, 3, bare, "xx");
  EXPECT_EQ(form_main.fields[0].edit_color, scr_color_active);
  EXPECT_EQ(form_main.fields[0].show_color, 0x1A);
  EXPECT_EQ(vid_memory_cell(2, 3).attr, 0x1A);
  EXPECT_EQ(form_main.window, 0);

  const int w = open_window();
  char framed[] = "cd";
  scr_goto(4, 7);
  // Takes its place from the cursor, which scr_goto set within the window, so the field's row and
  // column are window coordinates: (4, 7) is drawn at screen (8, 18).
  form_add_field_here(framed, "xx");
  const FormField& f = form_main.fields[1];
  EXPECT_EQ(f.row, 4);
  EXPECT_EQ(f.col, 7);
  EXPECT_EQ(f.edit_color, kSchemeActive);
  EXPECT_EQ(f.show_color, kSchemeField);
  EXPECT_EQ(form_main.window, w);
  EXPECT_EQ(vid_memory_cell(kTop + 4, kLeft + 7).attr, kSchemeField);
}

class FormReadTest : public FormTest {};

// The key still waiting afterwards shows that an empty form returns 0 without reading the
// keyboard.
TEST_F(FormReadTest, NoFieldReturnsAtOnce) {
  kbd_memory_feed({'a'});
  EXPECT_EQ(form_read(), 0);
  EXPECT_EQ(kbd_memory_pending(), 1);
}

// Ctrl-C ends the form as a quit: Esc, and no key after it is read.
TEST_F(FormReadTest, CtrlCEndsTheFormAsAQuit) {
  open_window();
  char f1[] = "    ", f2[] = "    ";
  form_add_plain_field(1, 5, f1, "xxxx");
  form_add_plain_field(2, 5, f2, "xxxx");
  // The two keys after Ctrl-C stay queued, and the 'b' typed before it is kept in the second
  // field.
  kbd_memory_feed({'a', ENTER, 'b', KC_CTRL_C, 'c', ENTER});
  EXPECT_EQ(form_read(), ESC);
  EXPECT_EQ(kbd_quit_requested(), 1);
  EXPECT_EQ(kbd_memory_pending(), 2);
  EXPECT_STREQ(f2, "b   ");
  EXPECT_EQ(form_main.count, 0);
}

TEST_F(FormReadTest, NavigationKeysAcrossThreeFields) {
  open_window();
  char f1[] = "      ", f2[] = "      ", f3[] = "      ";
  form_add_plain_field(1, 5, f1, "xxxxxx");
  form_add_plain_field(2, 5, f2, "xxxxxx");
  form_add_plain_field(3, 5, f3, "xxxxxx");
  // Insert mode keeps every letter typed into a field, the latest first.
  form_insert_mode = 1;
  // A field is entered at its first position, so with insert mode on its letters read backwards as
  // the order of visits. Field 1 gets 1, 4 and 7 and ends as "741"; field 3 gets 3, 5, 8 and 9 and
  // ends as "9853".
  kbd_memory_feed({'1', KC_DOWN, '2', KC_DOWN, '3', KC_DOWN,  // down from the last: field 1
                   '4', KC_UP,                                // up from the first: field 3
                   '5', KC_UP, '6', KC_HOME, '7', KC_END, '8', KC_PGUP, '9',
                   ESC});  // PgUp: field 3 again
  EXPECT_EQ(form_read(), ESC);
  EXPECT_STREQ(f1, "741   ");
  EXPECT_STREQ(f2, "62    ");
  EXPECT_STREQ(f3, "9853  ");
  EXPECT_EQ(form_main.count, 0);
  EXPECT_EQ(kbd_memory_pending(), 0);
  // Field 3 was the last one edited, so its cells must have gone back from the editing colour to
  // the resting one.
  EXPECT_EQ(vid_memory_cell(kTop + 3, kLeft + 5).attr, kSchemeField);
  EXPECT_EQ(shown(kTop + 3, kLeft + 5, 6), "9853  ");

  char g1[] = "a", g2[] = "b";
  form_add_plain_field(1, 5, g1, "x");
  form_add_plain_field(2, 5, g2, "x");
  // PgDn from field 1 comes back to field 1, so two Enters are needed: one to move on to field 2
  // and one to end the form there. Had it gone to field 2, one key would be left over.
  kbd_memory_feed({KC_PGDN, ENTER, ENTER});
  EXPECT_EQ(form_read(), ENTER);
  EXPECT_EQ(kbd_memory_pending(), 0);
}

// A second window is opened after the field is declared and is the current one when reading
// starts. form_read has to switch back to the form's window, and leaves it current.
TEST_F(FormReadTest, EditsInTheFormsWindow) {
  const int w1 = open_window();
  char value[] = "  ";
  form_add_plain_field(0, 0, value, "xx");
  win_open(20, 0, 22, 20, nullptr, kFlags, 0, 0, 2, ' ');
  kbd_memory_feed({'k', ENTER});
  EXPECT_EQ(form_read(), ENTER);
  EXPECT_EQ(win_current, w1);
  EXPECT_EQ(win_table[w1].buffer[0].ch, 'k');
}

// Check routines answer from a script and record what they saw.
struct CheckScript {
  std::vector<int16_t> answers;
  size_t calls = 0;
  std::string message_area;  // the message line while the field was edited
};
CheckScript g_check;

void script_checks(std::vector<int16_t> answers) {
  g_check = CheckScript{};
  g_check.answers = std::move(answers);
}

// Once the script runs out it answers 0, which accepts the field, and no longer counts, so calls
// cannot exceed the number of answers.
int16_t scripted_check(const char*) {
  return g_check.calls < g_check.answers.size() ? g_check.answers[g_check.calls++] : 0;
}

// Runs while the message is still up, which lets it copy the 11 characters of "Name please" before
// they are erased.
int16_t snapshot_message(const char*) {
  g_check.message_area = shown(kTop + 12, kLeft + 17, 11);
  ++g_check.calls;
  return 0;
}

// Answers count positions from 1. 'a' gives "a   ", answer 3 puts 'z' in the third place for "a z
// ", and answer 9 falls back to the first, where 'q' replaces the 'a'. The second form shows that
// Esc leaves without calling the check routine.
TEST_F(FormReadTest, TextCheckRoutineSendsTheCursorBack) {
  script_checks({3, 9, 0});
  char value[] = "    ";
  form_add_field(0, 0, value, "xxxx", scripted_check, nullptr, 0, -1, -1);
  // 3 reopens at the third position, 9 (no such position) at the first.
  kbd_memory_feed({'a', ENTER, 'z', ENTER, 'q', ENTER});
  EXPECT_EQ(form_read(), ENTER);
  EXPECT_STREQ(value, "q z ");
  EXPECT_EQ(g_check.calls, 3u);

  script_checks({5});
  form_add_field(0, 0, value, "xxxx", scripted_check, nullptr, 0, -1, -1);
  kbd_memory_feed({'e', ESC});
  EXPECT_EQ(form_read(), ESC);
  EXPECT_EQ(g_check.calls, 0u);
}

// For a number, a nonzero answer just reopens the field. The value is kept, so '6' shifts in
// behind the 5.
TEST_F(FormReadTest, NumericCheckRoutineAsksAgain) {
  script_checks({1, 0});
  char value[] = "  0";
  form_add_field(0, 0, value, "###", scripted_check, nullptr, 0, -1, -1);
  kbd_memory_feed({'5', ENTER, '6', ENTER});
  EXPECT_EQ(form_read(), ENTER);
  EXPECT_STREQ(value, " 56");
  EXPECT_EQ(g_check.calls, 2u);
}

// Ctrl-X wherever it is typed (text, digits, decimal places, a field whose
// check would refuse): every value back as the form began, shown so in the
// field colour, the check not asked, no key after it read.
TEST_F(FormReadTest, CtrlXPutsEveryValueBackAndEndsTheForm) {
  struct Case {
    const char* name;
    std::vector<int> keys;
  };
  const Case cases[] = {
      {"in the first field", {'z', 'z', KC_CTRL_X}},
      {"after a field was left", {'z', ENTER, KC_CTRL_X}},
      {"in the digits", {'z', ENTER, '9', KC_CTRL_X}},
      {"in the decimal places", {'z', ENTER, '9', '.', '2', KC_CTRL_X}},
      {"in the checked field", {'z', KC_DOWN, KC_DOWN, '4', KC_CTRL_X}},
      {"after going back up", {'z', ENTER, '9', KC_UP, 'q', KC_CTRL_X}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scr_test_reset();
    vid_memory_select();
    scr_init(1);
    open_window();
    char text[] = "ab  ", number[] = "  1.50", phone[] = "     ";
    form_add_plain_field(1, 5, text, "xxxx");
    form_add_plain_field(2, 5, number, "###.##");
    script_checks({1, 1, 1});  // would refuse every value
    form_add_field(3, 5, phone, "(999)", scripted_check, nullptr, 0, -1, -1);
    std::vector<int> keys = c.keys;
    keys.push_back('k');  // never read
    kbd_memory_feed(keys);
    EXPECT_EQ(form_read(), KC_CTRL_X);
    EXPECT_EQ(kbd_memory_pending(), 1);
    EXPECT_EQ(form_main.count, 0);
    EXPECT_EQ(g_check.calls, 0u);
    EXPECT_STREQ(text, "ab  ");
    EXPECT_STREQ(number, "  1.50");
    EXPECT_STREQ(phone, "(   )");
    EXPECT_EQ(shown(kTop + 1, kLeft + 5, 4), "ab  ");
    EXPECT_EQ(shown(kTop + 2, kLeft + 5, 6), "  1.50");
    EXPECT_EQ(shown(kTop + 3, kLeft + 5, 5), "(   )");
    for (int row : {1, 2, 3}) EXPECT_EQ(vid_memory_cell(kTop + row, kLeft + 5).attr, kSchemeField);
  }
}

TEST_F(FormReadTest, MessageShownWhileEditingThenErased) {
  open_window();
  form_set_message_pos(12, 17);
  char name[] = "    ", other[] = "  ";
  form_add_field(1, 5, name, "xxxx", snapshot_message, "Name please", 0, -1, -1);
  form_add_plain_field(2, 5, other, "xx");
  script_checks({});
  kbd_memory_feed({'a', ENTER, ENTER});
  EXPECT_EQ(form_read(), ENTER);
  EXPECT_EQ(g_check.message_area, "Name please");
  // Erasing must restore the window's background colour too; blanks in another colour would still
  // show as a bar.
  for (int c = 0; c < 11; ++c) {
    const Cell cell = vid_memory_cell(kTop + 12, kLeft + 17 + c);
    EXPECT_EQ(cell.ch, ' ');
    EXPECT_EQ(cell.attr, kSchemeBase);
  }
}

TEST_F(FormReadTest, MoveKeyDuringAFieldMovesTheWindowThenTheFieldGetsTheNextKey) {
  const int w = open_window();
  char value[] = "   ";
  form_add_plain_field(1, 5, value, "xxx");
  // F2 starts the move, Down shifts the window one row and Enter ends it. These three keys must
  // not reach the field, so 'q' is its first character.
  kbd_memory_feed({KC_F2, KC_DOWN, ENTER, 'q', ENTER});
  EXPECT_EQ(form_read(), ENTER);
  EXPECT_EQ(win_table[w].top, 4);
  EXPECT_STREQ(value, "q  ");
  // One added row is the field's own, the other is the move.
  EXPECT_EQ(shown(kTop + 1 + 1, kLeft + 5, 3), "q  ");
}

TEST_F(FormReadTest, NullPictureAcceptsAnyCharacter) {
  char value[] = "   ";
  form_add_plain_field(0, 0, value, nullptr);
  kbd_memory_feed({'(', '9', 'a', ENTER});
  EXPECT_EQ(form_read(), ENTER);
  EXPECT_STREQ(value, "(9a");
  EXPECT_EQ(vid_memory_beeps(), 0);
}

}  // namespace
