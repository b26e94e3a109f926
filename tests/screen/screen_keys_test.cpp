// Keys: the queue, extended codes, the move key and the interactive move and
// resize, the quit request, typed bytes decoded into key codes; and the time
// and date stamps.
#include <cctype>
#include <string>
#include <vector>

#include "key_decode.h"
#include "screen_fixture.h"

namespace {

// Scripts keystrokes into the memory keyboard and checks what kbd_getkey returns, how many keys
// stay pending and where the window record ends up. A test calls start() first, then queues keys
// with kbd_memory_feed or kbd_push_key, and then reads; a move or resize runs to its end inside a
// single kbd_getkey call. The quit state is sticky, so a test that goes on after a quit has to
// reset the library. The decoder and stamp tests need no display and use plain TEST, driving
// KbdDecoder and the fmt_ functions directly.
class KeysTest : public ScreenTest {};

TEST_F(KeysTest, QueueComesFirstAndHoldsNinetyNine) {
  start();
  // Fed before the pushes yet read last: kbd_getkey empties the pushed queue before it asks the
  // keyboard.
  kbd_memory_feed({'k'});
  ASSERT_EQ(kbd_push_key('a'), 0);
  ASSERT_EQ(kbd_push_key(KC_F1), 0);
  ASSERT_EQ(kbd_push_key('c'), 0);
  EXPECT_EQ(kbd_getkey(), 'a');
  EXPECT_EQ(kbd_getkey(), KC_F1);
  EXPECT_EQ(kbd_getkey(), 'c');
  EXPECT_EQ(kbd_getkey(), 'k');
  // Fills the queue exactly. The next push is refused with -1 and leaves the count as it was, and
  // reading one key frees the slot that lets the last push succeed.
  for (int i = 0; i < KBD_QUEUE_SIZE; i++) ASSERT_EQ(kbd_push_key(i), 0);
  EXPECT_EQ(kbd_push_key(99), -1);
  EXPECT_EQ(kbd_queue_count, KBD_QUEUE_SIZE);
  // The oldest entry is the 0 pushed first by the loop, so 0 is an ordinary queued value and not a
  // sign of an empty queue.
  EXPECT_EQ(kbd_getkey(), 0);
  EXPECT_EQ(kbd_push_key(99), 0);
}

TEST_F(KeysTest, ExtendedKeys) {
  start();
  kbd_memory_feed({KC_F1, 'a', KC_DEL});
  // The raw read splits an extended key in two: the return value is 59 for F1, and
  // kbd_last_extended tells that it was extended. The plain 'a' read next clears that flag, while
  // kbd_getkey gives the whole code in one value, as for KC_DEL.
  EXPECT_EQ(kbd_read_raw(), 59);
  EXPECT_EQ(kbd_last_extended(), 1);
  EXPECT_EQ(kbd_getkey(), 'a');
  EXPECT_EQ(kbd_last_extended(), 0);
  EXPECT_EQ(kbd_getkey(), KC_DEL);
}

// With no window open there is nothing to move, so F2 goes to the caller like any other key.
TEST_F(KeysTest, MoveKeyWithoutAWindowIsReturned) {
  start();
  kbd_memory_feed({KC_F2});
  EXPECT_EQ(kbd_getkey(), KC_F2);
}

TEST_F(KeysTest, RefusedMovesConsumeTheKey) {
  start();
  int w = win_open(3, 10, 18, 67, nullptr, WF_BORDER | WF_SHOWN | WF_FIXED, 0, 0, 1, ' ');
  // F2 is swallowed although the window is WF_FIXED, and since no move loop starts, KC_DOWN comes
  // back as a plain key. The 'x' stays pending for the reads further down.
  kbd_memory_feed({KC_F2, KC_DOWN, 'x'});
  EXPECT_EQ(kbd_getkey(), KC_DOWN);
  // The refusals differ: -2 for a fixed window, -1 for a hidden one. The direct call reads no key,
  // or the 'x' would be missing below.
  EXPECT_EQ(win_move_interactive(w), -2);
  win_hide(w);
  // Feeding appends, so the left-over 'x' comes out before this F2 is met and dropped.
  kbd_memory_feed({KC_F2, 'y'});
  EXPECT_EQ(kbd_getkey(), 'x');
  EXPECT_EQ(kbd_getkey(), 'y');
  EXPECT_EQ(win_move_interactive(w), -1);
  EXPECT_EQ(win_table[w].top, 3);
}

TEST_F(KeysTest, InteractiveMoveAndResize) {
  struct Case {
    const char* name;
    std::vector<int> keys;  // after F2, before the key that ends the loop
    int end_key;            // then 'x' is the next key for the caller
    int top, left, bottom, right;
  };
  // Fifteen steps would carry the bottom edge from row 18 to row 3. The resize must stop at row 5,
  // where the frame rows 3 and 5 still hold one inner row between them.
  const std::vector<int> up15(15, KC_UP);
  std::vector<int> size_up{KC_END};
  size_up.insert(size_up.end(), up15.begin(), up15.end());
  const Case cases[] = {
      {"up twice", {KC_UP, KC_UP}, KC_ENTER, 1, 10, 16, 67},
      {"up stops at row 0", {KC_UP, KC_UP, KC_UP, KC_UP, KC_UP}, KC_ESC, 0, 10, 15, 67},
      {"right stops at column 79", std::vector<int>(20, KC_RIGHT), KC_F2, 3, 22, 18, 79},
      {"left and down", {KC_LEFT, KC_DOWN}, KC_ENTER, 4, 9, 19, 66},
      {"other keys do nothing", {'q', KC_F1, KC_DOWN}, KC_ENTER, 4, 10, 19, 67},
      {"size: down to one inner row", size_up, KC_ENTER, 3, 10, 5, 67},
      {"size: never past the buffer", {KC_END, KC_DOWN, KC_RIGHT}, KC_ENTER, 3, 10, 18, 67},
      {"size: narrower, then wider",
       {KC_END, KC_LEFT, KC_LEFT, KC_LEFT, KC_RIGHT},
       KC_ESC,
       3,
       10,
       18,
       65},
      {"size ended by F2", {KC_END, KC_UP}, KC_F2, 3, 10, 17, 67},
      {"End twice: moving again", {KC_END, KC_END, KC_DOWN}, KC_ENTER, 4, 10, 19, 67},
  };
  // Each case starts from rows 3 to 18 and columns 10 to 67. Twenty steps right, for example, stop
  // after twelve, with the right edge at 79 and the left at 22, so a move keeps the size. In the
  // resize cases the top left corner stays at 3, 10. Esc ends the loop like Enter does and keeps
  // the new place.
  for (const Case& c : cases) {
    scr_test_reset();
    start();
    int w = win_open(3, 10, 18, 67, "[ ORVANE ]", 0x20CE, 0, 0, 1, ' ');
    win_print_at(w, 0, 0, "card text");
    std::vector<int> keys{KC_F2};
    keys.insert(keys.end(), c.keys.begin(), c.keys.end());
    keys.push_back(c.end_key);
    keys.push_back('x');
    kbd_memory_feed(keys);
    // One call does it all: F2 opens the loop, the end key closes it, and 'x' is the first key the
    // caller sees.
    EXPECT_EQ(kbd_getkey(), 'x') << c.name;
    EXPECT_EQ(kbd_memory_pending(), 0) << c.name;
    const WindowRecord& win = win_table[w];
    EXPECT_EQ(win.top, c.top) << c.name;
    EXPECT_EQ(win.left, c.left) << c.name;
    EXPECT_EQ(win.bottom, c.bottom) << c.name;
    EXPECT_EQ(win.right, c.right) << c.name;
    EXPECT_EQ(win_current, w) << c.name;
    EXPECT_EQ(win_open_count, 1) << c.name;  // the help line is gone
    EXPECT_TRUE(display_matches_image()) << c.name;
    // The contents travel with the frame; the first inner cell is one row and one column in from
    // the corner.
    EXPECT_EQ(display_text(c.top + 1, c.left + 1, 9), "card text") << c.name;
    // The bottom row must be blank once the loop has ended.
    EXPECT_EQ(vid_memory_row_text(24), std::string(80, ' ')) << c.name;
  }
}

TEST_F(KeysTest, DragWithoutARoomForTheHelpLine) {
  start();
  // Takes up every window slot, which leaves none for the help line. win_drag has to find that out
  // before it reads a key or changes the rectangle passed by pointer.
  for (int i = 1; i <= WIN_SLOTS; i++) win_open(0, 0, 0, 0, nullptr, 0, 0, 0, 1, ' ');
  int top = 3, left = 10, bottom = 18, right = 67;
  kbd_memory_feed({KC_DOWN});
  EXPECT_EQ(win_drag(&top, &left, &bottom, &right, 0, 0, 24, 79, 0x70, 1, 14, 56, KC_F2), -3);
  EXPECT_EQ(kbd_memory_pending(), 1);  // no key read
  EXPECT_EQ(top, 3);
}

TEST_F(KeysTest, QuitAnswersEveryKeyWaitWithEsc) {
  start();
  kbd_memory_feed({'a'});
  EXPECT_EQ(kbd_getkey(), 'a');
  EXPECT_EQ(kbd_quit_requested(), 0);
  kbd_push_key('b');
  EXPECT_EQ(kbd_getkey(), 'b');
  EXPECT_EQ(kbd_getkey(), KC_ESC);  // the keyboard has run out, as after SIGTERM
  EXPECT_EQ(kbd_quit_requested(), 1);
  // A key pushed after the quit is not delivered either; Esc takes precedence over the queue.
  kbd_push_key('c');
  EXPECT_EQ(kbd_getkey(), KC_ESC);
  // A key counts as ready after a quit, so a loop that polls before it reads still gets to the
  // Esc.
  EXPECT_NE(kbd_key_ready(), 0);
}

// Ctrl-C from the keyboard is a quit: Esc at every later key wait, and the
// keys typed after it are never read. Pushed back by a program it is a key.
TEST_F(KeysTest, CtrlCQuitsFromAnyKeyWait) {
  start();
  kbd_memory_feed({'a', KC_CTRL_C, 'b'});
  EXPECT_EQ(kbd_getkey(), 'a');
  EXPECT_EQ(kbd_getkey(), KC_ESC);
  EXPECT_EQ(kbd_quit_requested(), 1);
  EXPECT_EQ(kbd_getkey(), KC_ESC);
  // The 'b' is still pending although kbd_getkey was called again after the quit.
  EXPECT_EQ(kbd_memory_pending(), 1);

  // Needed because the quit state would otherwise answer the pushed key with Esc.
  scr_test_reset();
  start();
  kbd_push_key(KC_CTRL_C);
  EXPECT_EQ(kbd_getkey(), KC_CTRL_C);
  EXPECT_EQ(kbd_quit_requested(), 0);

  // Inside the interactive move: the loop ends, keeping the new place.
  int w = win_open(3, 10, 18, 67, "[ ORVANE ]", 0x20CE, 0, 0, 1, ' ');
  // One kbd_getkey call takes the first three: F2 starts the move, KC_DOWN brings the top from 3
  // to 4, and Ctrl-C ends both the loop and the call. The 'x' remains.
  kbd_memory_feed({KC_F2, KC_DOWN, KC_CTRL_C, 'x'});
  EXPECT_EQ(kbd_getkey(), KC_ESC);
  EXPECT_EQ(kbd_quit_requested(), 1);
  EXPECT_EQ(win_table[w].top, 4);
  EXPECT_EQ(win_open_count, 1);
  EXPECT_EQ(kbd_memory_pending(), 1);
}

// The bytes a terminal sends, as the terminal back end turns them into keys.
TEST(KeyDecoder, BytesToKeyCodes) {
  constexpr int BAD = KC_UNMAPPED_CHAR;
  struct Case {
    const char* name;
    std::string bytes;
    bool flush_after;  // input pauses after the bytes
    std::vector<int> keys;
  };
  const Case cases[] = {
      {"ASCII", "aZ ~", false, {'a', 'Z', ' ', '~'}},
      {"Backspace, Enter, Ctrl-C and Ctrl-@",
       std::string("\x7F\x08\r\x03", 4) + std::string(1, '\0'),
       false,
       {KC_BACKSPACE, KC_BACKSPACE, KC_ENTER, KC_CTRL_C, 256 + 3}},
      {"two-byte letters: é É ß ñ",
       "\xC3\xA9\xC3\x89\xC3\x9F\xC3\xB1",
       false,
       {130, 144, 225, 164}},
      {"Greek and symbols: Ω π ░ ╬ °",
       "\xCE\xA9\xCF\x80\xE2\x96\x91\xE2\x95\xAC\xC2\xB0",
       false,
       {234, 227, 176, 206, 248}},
      {"the no-break space is code 255", "\xC2\xA0", false, {255}},
      {"characters the page lacks: € ő and an emoji",
       "\xE2\x82\xAC\xC5\x91\xF0\x9F\x98\x80",
       false,
       {BAD, BAD, BAD}},
      {"a sequence broken off by another character",
       "\xC3"
       "a"
       "\xE2\x82"
       "b",
       false,
       {BAD, 'a', BAD, 'b'}},
      {"a sequence broken off by a new one", "\xC3\xC3\xA9", false, {BAD, 130}},
      {"a stray continuation byte and invalid leads",
       "\xA9\xC0\xAF\xFF",
       false,
       {BAD, BAD, BAD, BAD}},
      {"overlong and surrogate forms",
       "\xE0\x81\x81\xED\xA0\x80\xF4\x90\x80\x80",
       false,
       {BAD, BAD, BAD}},
      {"unfinished when input pauses", "\xE2\x82", true, {BAD}},
      {"nothing begun, nothing refused", "a", true, {'a'}},
  };
  for (const Case& c : cases) {
    KbdDecoder d;
    std::vector<int> got;
    // The unsigned type keeps lead bytes positive: 0xC3 is fed as 195, where a signed char would
    // pass -61.
    for (unsigned char b : c.bytes) {
      d.feed(b);
      // Drained in a loop because one byte can yield two keys: an 'a' after a lone 0xC3 gives BAD
      // and then 'a'. A negative result means nothing is ready.
      for (int k; (k = d.take()) >= 0;) got.push_back(k);
    }
    if (c.flush_after) d.flush();
    for (int k; (k = d.take()) >= 0;) got.push_back(k);
    EXPECT_EQ(got, c.keys) << c.name;
  }

  // A character the page lacks comes with what it is, for an editor that
  // keeps such letters; a broken sequence with nothing.
  KbdDecoder lacking;
  std::vector<char32_t> chars;
  // The literal is split because a hex escape takes in every hex digit after it, so the 'a' would
  // become part of \xC3.
  for (unsigned char b : std::string("\xE2\x82\xAC\xC3"
                                     "a\xC5\x81")) {
    lacking.feed(b);
    // taken_char belongs to the key just taken, so it is read before the next take.
    for (int k; (k = lacking.take()) >= 0;)
      if (k == BAD) chars.push_back(lacking.taken_char);
  }
  // The euro sign and U+0141 are whole characters outside the page; the 0 between them is the 0xC3
  // broken off by 'a'.
  EXPECT_EQ(chars, (std::vector<char32_t>{0x20AC, 0, 0x141}));

  KbdDecoder d;  // a function key ends a character begun before it
  d.feed(0xC3);
  d.key(KC_F1);
  EXPECT_EQ(d.take(), BAD);
  EXPECT_EQ(d.take(), KC_F1);
  EXPECT_EQ(d.take(), -1);

  d.erase_char = 0x17;  // a terminal whose erase character is Ctrl-W
  d.feed(0x17);
  EXPECT_EQ(d.take(), KC_BACKSPACE);

  // Outside a UTF-8 locale each byte is a character of the locale's own
  // set; the C locale has none above 127.
  KbdDecoder single;
  single.utf8 = false;
  std::vector<int> got;
  for (int b : {0xC3, 0xA9, int('a')}) {
    single.feed(b);
    for (int k; (k = single.take()) >= 0;) got.push_back(k);
  }
  // As UTF-8 the first two bytes would make the single key 130; here each is refused by itself.
  EXPECT_EQ(got, (std::vector<int>{BAD, BAD, 'a'}));
}

TEST_F(KeysTest, QuitEndsAnInteractiveMove) {
  start();
  int w = win_open(3, 10, 18, 67, "[ ORVANE ]", 0x20CE, 0, 0, 1, ' ');
  // No end key is fed: the keyboard runs out inside the loop, which counts as a quit. The step
  // already made is kept.
  kbd_memory_feed({KC_F2, KC_DOWN});
  EXPECT_EQ(kbd_getkey(), KC_ESC);
  EXPECT_EQ(win_table[w].top, 4);
  EXPECT_EQ(win_open_count, 1);
}

TEST_F(KeysTest, Beep) {
  start();
  scr_beep();
  EXPECT_EQ(vid_memory_beeps(), 1);
}

TEST(Stamps, Examples) {
  struct {
    int h, m, s, hs;
    const char* want;
  } times[] = {
      {9, 5, 3, 7, "09:05:03.07"}, {23, 59, 59, 99, "23:59:59.99"}, {0, 0, 0, 0, "00:00:00.00"}};
  for (const auto& t : times) {
    // Eleven characters and the terminating null.
    char buf[12];
    fmt_format_time(buf, t.h, t.m, t.s, t.hs);
    EXPECT_STREQ(buf, t.want);
  }
  struct {
    int y, m, d;
    const char* want;
    int century;
  } dates[] = {
      {1987, 3, 7, "03/07/87", 19}, {2000, 1, 1, "01/01/00", 20}, {2026, 12, 22, "12/22/26", 20}};
  for (const auto& d : dates) {
    char buf[9];
    // The text has room for two year digits only, so the century is the return value: 1987 gives
    // "87" and 19, 2000 gives "00" and 20.
    EXPECT_EQ(fmt_format_date(buf, d.y, d.m, d.d), d.century);
    EXPECT_STREQ(buf, d.want);
  }
}

TEST(Stamps, FromTheClock) {
  char t[12], d[9];
  fmt_time_stamp(t);
  int century = fmt_date_stamp(d);
  EXPECT_GE(century, 20);
  // The clock's value is not known beforehand, so only the shape is compared: 'd' stands for a
  // digit and other characters for themselves. The sizes are asserted first because the loops
  // index by the shape's length.
  const std::string time_shape = "dd:dd:dd.dd", date_shape = "dd/dd/dd";
  ASSERT_EQ(std::string(t).size(), time_shape.size());
  ASSERT_EQ(std::string(d).size(), date_shape.size());
  for (size_t i = 0; i < time_shape.size(); i++)
    EXPECT_TRUE(time_shape[i] == 'd' ? std::isdigit(t[i]) != 0 : t[i] == time_shape[i]) << t;
  for (size_t i = 0; i < date_shape.size(); i++)
    EXPECT_TRUE(date_shape[i] == 'd' ? std::isdigit(d[i]) != 0 : d[i] == date_shape[i]) << d;
}

}  // namespace
