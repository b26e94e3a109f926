// Browsing the cards in-process on the memory display: the stepping keys,
// the list window and find anywhere, with another program changing the set
// between and during the commands; and the e-mail address on the card.
#include "card_program_fixture.h"
#include "isam.h"
#include "os.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace card_test;

// Key order: Adams, Lee 8222 (low byte 0x1E), Lee 26850 (0xE2), Young.
const CardSpec ADAMS = {"Bob", "Adams", "A", "", "", 3305};
const CardSpec LEE_FIRST = {"Ann", "Lee", "First", "", "", 8222};
const CardSpec LEE_SECOND = {"Ann", "Lee", "Second", "", "", 26850};
const CardSpec YOUNG = {"Zed", "Young", "Y", "", "", 14039};

class CardBrowse : public CardProgram {
 protected:
  void four_stored() {
    store_cards({ADAMS, LEE_FIRST, LEE_SECOND, YOUNG});
    start();
  }
};

struct StepCase {
  const char* name;
  Keys keys;
  const char* company;  // of the card shown afterwards; "" a blank card
  const char* message;
};

class CardStep : public CardBrowse, public ::testing::WithParamInterface<StepCase> {};

TEST_P(CardStep, ShowsTheCardInKeyOrder) {
  four_stored();
  run(GetParam().keys);
  EXPECT_EQ(shown_company(), GetParam().company);
  EXPECT_EQ(message(), GetParam().message);
}

Keys delete_shown() { return Keys() << 'D' << 'D'; }

INSTANTIATE_TEST_SUITE_P(
    Keys, CardStep,
    ::testing::Values(
        StepCase{"SpaceAtStartUp", Keys() << ' ', "A", CARD_MSG_CLEAR},
        StepCase{"DownAtStartUp", Keys() << KC_DOWN, "A", CARD_MSG_CLEAR},
        StepCase{"PgDnTwice", Keys() << KC_PGDN << KC_PGDN, "First", CARD_MSG_CLEAR},
        StepCase{"SpaceThrice", Keys() << ' ' << ' ' << ' ', "Second", CARD_MSG_CLEAR},
        StepCase{"End", Keys() << KC_END, "Y", CARD_MSG_CLEAR},
        StepCase{"EndThenHome", Keys() << KC_END << KC_HOME, "A", CARD_MSG_CLEAR},
        StepCase{"UpFromTheLast", Keys() << KC_END << KC_UP, "Second", CARD_MSG_CLEAR},
        StepCase{"PgUpTwiceFromTheLast", Keys() << KC_END << KC_PGUP << KC_PGUP, "First",
                 CARD_MSG_CLEAR},
        StepCase{"UpAtTheFirst", Keys() << KC_HOME << KC_UP, "A", CARD_MSG_NOT_FOUND},
        StepCase{"SpaceAtTheLast", Keys() << KC_END << ' ', "Y", CARD_MSG_NOT_FOUND},
        StepCase{"DownAtTheLast", Keys() << KC_END << KC_DOWN, "Y", CARD_MSG_NOT_FOUND},
        StepCase{"UpAtStartUp", Keys() << KC_UP, "", CARD_MSG_NOT_FOUND},
        // After a Delete the steps go on from the deleted card's key.
        StepCase{"SpaceAfterDelete", search("ann", "lee") << delete_shown() << ' ', "Second",
                 CARD_MSG_CLEAR},
        StepCase{"UpAfterDelete", search("ann", "lee") << delete_shown() << KC_UP, "A",
                 CARD_MSG_CLEAR},
        StepCase{"SpaceAfterDeletingTheLast", Keys() << KC_END << delete_shown() << ' ', "",
                 CARD_MSG_NOT_FOUND},
        StepCase{"SpaceAfterDeleteTwice", search("ann", "lee") << delete_shown() << ' ' << ' ', "Y",
                 CARD_MSG_CLEAR}),
    [](const ::testing::TestParamInfo<StepCase>& p) { return p.param.name; });

// Every step makes the card it shows the one Update rewrites.
TEST_F(CardBrowse, UpdateRewritesTheCardAStepShowed) {
  four_stored();
  run(Keys() << KC_END << KC_UP << 'U' << "shifted" << KC_ESC);
  EXPECT_EQ(message(), CARD_MSG_UPDATED);
  run(Keys() << KC_HOME << 'U' << "home" << KC_ESC);
  finish();
  std::vector<CardRecord> cards = stored();
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_EQ(text(cards[0].company), "Home");
  EXPECT_EQ(text(cards[1].company), "First");
  EXPECT_EQ(text(cards[2].company), "Shifted");
  EXPECT_EQ(text(cards[3].company), "Y");
}

struct GoneCase {
  int key;
  const char* company;
};

class CardStepFromGone : public CardBrowse, public ::testing::WithParamInterface<GoneCase> {};

// Another program deletes the card on the screen: the step lands on its
// neighbour where it stood.
TEST_P(CardStepFromGone, StepsFromWhereTheCardStood) {
  four_stored();
  run(search("ann", "lee"));
  ASSERT_EQ(shown_company(), "First");
  ASSERT_TRUE(delete_elsewhere(LEE_FIRST));
  run(Keys() << GetParam().key);
  EXPECT_EQ(shown_company(), GetParam().company);
  EXPECT_EQ(message(), CARD_MSG_CLEAR);
}

INSTANTIATE_TEST_SUITE_P(Keys, CardStepFromGone,
                         ::testing::Values(GoneCase{' ', "Second"}, GoneCase{KC_DOWN, "Second"},
                                           GoneCase{KC_PGDN, "Second"}, GoneCase{KC_UP, "A"},
                                           GoneCase{KC_PGUP, "A"}));

// ---------------------------------------------------------------- the list

// 25 cards, one last name for each letter A to Y, so a page of 17 lines
// leaves 8 for the next.
const char* const LAST_NAMES[] = {"Abbot", "Baker", "Clark", "Dixon",  "Evans", "Fisher", "Grant",
                                  "Hayes", "Irwin", "Jones", "Keller", "Lopez", "Moore",  "Nolan",
                                  "Owens", "Price", "Quinn", "Reyes",  "Stone", "Turner", "Upton",
                                  "Vance", "Walsh", "Xu",    "Young"};
constexpr int SET_SIZE = 25;
constexpr int PAGE_LINES = 17;
// The list window's inside starts at screen row 3, column 1; its first
// card line is inner row 1, its counter on inner row 18.
constexpr int LIST_LINE_ROW = 4;
constexpr int LIST_COUNTER_ROW = 21;

class CardList : public CardBrowse {
 protected:
  void many_stored() {
    std::vector<CardSpec> cards;
    for (int i = 0; i < SET_SIZE; ++i)
      cards.push_back({"Ann", LAST_NAMES[i], "Co", "Tamsley", "ann@example.org",
                       static_cast<uint16_t>(100 + i)});
    store_cards(cards);
    start();
  }
  // The last name on a line of the page, "" past its end.
  std::string line_last(int line) {
    std::string row = vid_memory_row_text(LIST_LINE_ROW + line);
    return trimmed(row.substr(2, 12).c_str(), 12);
  }
  std::vector<std::string> page() {
    std::vector<std::string> names;
    for (int i = 0; i < PAGE_LINES; ++i)
      if (!line_last(i).empty()) names.push_back(line_last(i));
    return names;
  }
  // The line in the highlight's colour, -1 for none.
  int highlighted() {
    for (int i = 0; i < PAGE_LINES; ++i)
      if (vid_memory_cell(LIST_LINE_ROW + i, 2).attr == 0x70) return i;
    return -1;
  }
  std::string counter() {
    std::smatch m;
    std::string row = vid_memory_row_text(LIST_COUNTER_ROW);
    return std::regex_search(row, m, std::regex(R"(\d+ of \d+)")) ? m.str() : "";
  }
  void keys(const Keys& k) {
    for (int code : k.codes) ASSERT_FALSE(card_list_key(code)) << "the list closed at " << code;
  }
};

std::vector<std::string> names(int from, int to) {
  return std::vector<std::string>(LAST_NAMES + from, LAST_NAMES + to);
}

TEST_F(CardList, PagesScrollAndStopAtBothEnds) {
  many_stored();
  ASSERT_EQ(card_list_open(), 0);
  // One line per card: last name, first name, company, city, number 1, e-mail.
  std::string row = vid_memory_row_text(LIST_LINE_ROW);
  EXPECT_EQ(row.substr(1, 78), std::string(" Abbot        Ann       Co           Tamsley    ") +
                                   std::string(15, ' ') + "ann@example.org");
  EXPECT_EQ(vid_memory_row_text(LIST_LINE_ROW - 1).substr(2, 4), "Last");
  EXPECT_EQ(page(), names(0, PAGE_LINES));
  EXPECT_EQ(highlighted(), 0);
  EXPECT_EQ(counter(), "1 of 25");

  keys(Keys() << KC_UP);  // at the first card nothing moves
  EXPECT_EQ(page(), names(0, PAGE_LINES));
  EXPECT_EQ(highlighted(), 0);

  for (int i = 0; i < PAGE_LINES - 1; ++i) keys(Keys() << KC_DOWN);
  EXPECT_EQ(highlighted(), PAGE_LINES - 1);
  EXPECT_EQ(page(), names(0, PAGE_LINES));
  keys(Keys() << KC_DOWN);  // past the bottom line: the page scrolls by one
  EXPECT_EQ(page(), names(1, PAGE_LINES + 1));
  EXPECT_EQ(highlighted(), PAGE_LINES - 1);
  EXPECT_EQ(counter(), "18 of 25");

  keys(Keys() << KC_PGDN);  // the rest of the set
  EXPECT_EQ(page(), names(PAGE_LINES + 1, SET_SIZE));
  EXPECT_EQ(highlighted(), SET_SIZE - PAGE_LINES - 2);
  EXPECT_EQ(counter(), "25 of 25");
  keys(Keys() << KC_DOWN << KC_PGDN);  // at the last card nothing moves
  EXPECT_EQ(counter(), "25 of 25");

  keys(Keys() << KC_HOME);
  EXPECT_EQ(page(), names(0, PAGE_LINES));
  EXPECT_EQ(counter(), "1 of 25");
  keys(Keys() << KC_END);
  EXPECT_EQ(page(), names(SET_SIZE - PAGE_LINES, SET_SIZE));
  EXPECT_EQ(highlighted(), PAGE_LINES - 1);
  EXPECT_EQ(counter(), "25 of 25");
  keys(Keys() << KC_PGUP);
  EXPECT_EQ(page(), names(0, PAGE_LINES));
  keys(Keys() << KC_PGUP);
  EXPECT_EQ(highlighted(), 0);
  EXPECT_TRUE(card_list_key(KC_ESC));
}

// F2 moves the list like any window; the list goes on where it now stands.
TEST_F(CardList, F2MovesTheList) {
  many_stored();
  ASSERT_EQ(card_list_open(), 0);
  kbd_memory_feed({KC_F2, KC_DOWN, KC_ENTER, KC_DOWN});
  int key = kbd_getkey();  // the move is the key reader's own
  EXPECT_EQ(key, KC_DOWN);
  ASSERT_FALSE(card_list_key(key));
  EXPECT_EQ(vid_memory_row_text(LIST_LINE_ROW).substr(2, 4), "Last");
  EXPECT_EQ(vid_memory_row_text(LIST_LINE_ROW + 2).substr(2, 5), "Baker");
  EXPECT_EQ(vid_memory_cell(LIST_LINE_ROW + 2, 2).attr, 0x70);
  EXPECT_TRUE(card_list_key(KC_ESC));
}

// A terminal of 120 x 40: the list fills it, every card of this set on one
// page and more of each field; the card window waits beneath, F2 moves
// nothing, and back at 80 x 25 the list is in its window again.
TEST_F(CardList, LargerTerminalShowsMoreOfEachLineAndEveryRow) {
  store_cards({{"Bartholomew", "Quartermaine-Smythe", "Northwind Harbour", "Tamsley Ford",
                "bartholomew.q@example.org", 99}});
  many_stored();
  vid_memory_set_size(40, 120);
  ASSERT_EQ(card_list_open(), 0);
  ASSERT_TRUE(scr_view_is_open());
  EXPECT_EQ(vid_memory_view_cell(0, 0).ch, 218);
  EXPECT_EQ(vid_memory_view_cell(39, 119).ch, 217);
  EXPECT_NE(vid_memory_view_row_text(0).find("[ Cards ]"), std::string::npos);
  // Headings on the first row inside, then one line per card: all 26 here.
  EXPECT_EQ(vid_memory_view_row_text(1).substr(2, 4), "Last");
  EXPECT_EQ(vid_memory_view_row_text(2).substr(2, 5), "Abbot");
  EXPECT_EQ(vid_memory_view_cell(2, 2).attr, 0x70);  // the highlight
  EXPECT_EQ(vid_memory_view_row_text(2 + 16).substr(2, 19), "Quartermaine-Smythe");
  std::string row = vid_memory_view_row_text(2 + 16);
  EXPECT_NE(row.find("Bartholomew "), std::string::npos);  // at 80 columns "Bartholom"
  EXPECT_NE(row.find("Northwind Harbour"), std::string::npos);
  EXPECT_NE(row.find("bartholomew.q@example.o"), std::string::npos);
  EXPECT_EQ(vid_memory_view_row_text(2 + 25).substr(2, 5), "Young");
  EXPECT_NE(vid_memory_view_row_text(38).find("1 of 26"), std::string::npos);
  EXPECT_NE(vid_memory_view_row_text(38).find("Enter = Show"), std::string::npos);
  // The screen beneath still shows the card window.
  EXPECT_EQ(vid_memory_row_text(INNER_TOP + 1).substr(INNER_LEFT + 1, 5), "First");

  kbd_memory_feed({KC_F2, KC_DOWN});
  int key = kbd_getkey();
  EXPECT_EQ(key, KC_F2);  // no window moves under the view
  ASSERT_FALSE(card_list_key(key));
  ASSERT_FALSE(card_list_key(kbd_getkey()));
  EXPECT_EQ(vid_memory_view_cell(3, 2).attr, 0x70);
  EXPECT_EQ(win_table[1].top, 3);

  vid_memory_set_size(25, 80);
  ASSERT_FALSE(card_list_key(KC_RESIZE));
  EXPECT_FALSE(scr_view_is_open());
  EXPECT_EQ(page(), std::vector<std::string>({"Abbot", "Baker", "Clark", "Dixon", "Evans", "Fisher",
                                              "Grant", "Hayes", "Irwin", "Jones", "Keller", "Lopez",
                                              "Moore", "Nolan", "Owens", "Price", "Quartermaine"}));
  EXPECT_EQ(highlighted(), 1);
  EXPECT_TRUE(card_list_key(KC_ESC));
  EXPECT_FALSE(scr_view_is_open());
}

TEST_F(CardList, StartsAtTheShownCard) {
  many_stored();
  run(search("ann", "moore"));
  ASSERT_EQ(card_list_open(), 0);
  EXPECT_EQ(line_last(0), "Moore");
  EXPECT_EQ(counter(), "13 of 25");
  EXPECT_TRUE(card_list_key(KC_ESC));
}

// The counter over a set of many index leaves: every position a move can
// reach, counted against the key order.
TEST_F(CardList, CounterCountsAcrossTheIndex) {
  constexpr int MANY = 300;  // last names Aaa, Aab, ... in key order
  std::vector<std::string> lasts;
  for (int i = 0; i < MANY; ++i)
    lasts.push_back(std::string("A") + char('a' + i / 26) + char('a' + i % 26));
  std::vector<CardSpec> cards;
  for (int i = 0; i < MANY; ++i)
    cards.push_back({"Ann", lasts[i].c_str(), "Co", "", "", uint16_t(i)});
  store_cards(cards);
  start();
  ASSERT_EQ(card_list_open(), 0);
  EXPECT_EQ(counter(), "1 of 300");
  struct Move {
    Keys keys;
    const char* first_line;
    const char* count;
  };
  const Move moves[] = {
      {Keys() << KC_END, "Akx", "300 of 300"},
      {Keys() << "ak", "Aka", "261 of 300"},
      {Keys() << KC_PGUP, "Ajj", "244 of 300"},
      {Keys() << KC_PGDN << KC_PGDN << KC_DOWN, "Akr", "279 of 300"},
      {Keys() << "ab", "Aba", "27 of 300"},
      {Keys() << KC_UP << KC_UP, "Aay", "25 of 300"},
      {Keys() << KC_HOME, "Aaa", "1 of 300"},
  };
  for (const Move& m : moves) {
    keys(m.keys);
    EXPECT_EQ(line_last(0), m.first_line) << m.count;
    EXPECT_EQ(counter(), m.count);
  }
  EXPECT_TRUE(card_list_key(KC_ESC));
}

struct JumpCase {
  const char* typed;
  const char* first_line;
  long beeps;
};

class CardListJump : public CardList, public ::testing::WithParamInterface<JumpCase> {};

TEST_P(CardListJump, LettersJumpToALastName) {
  many_stored();
  ASSERT_EQ(card_list_open(), 0);
  keys(Keys() << KC_DOWN << GetParam().typed);
  EXPECT_EQ(line_last(0), GetParam().first_line);
  EXPECT_EQ(vid_memory_beeps(), GetParam().beeps);
  EXPECT_TRUE(card_list_key(KC_ESC));
}

INSTANTIATE_TEST_SUITE_P(Typed, CardListJump,
                         ::testing::Values(JumpCase{"s", "Stone", 0}, JumpCase{"TU", "Turner", 0},
                                           JumpCase{"kel", "Keller", 0},
                                           // no name starts so: a beep, the letter dropped
                                           JumpCase{"tx", "Turner", 1}, JumpCase{"z", "Abbot", 1}));

// Letters jump past case and accents: "éL" finds Élan (CP437 0x90), which
// sorts after every name in plain letters.
TEST_F(CardList, LettersJumpToAnAccentedName) {
  store_cards({{"Ann", "Evans", "", "", "", 1},
               {"Ann", "\x90lan", "", "", "", 2},
               {"Ann", "Zola", "", "", "", 3},
               {"Ann", "ember", "", "", "", 4}});
  start();
  ASSERT_EQ(card_list_open(), 0);
  struct Jump {
    const char* typed;
    const char* first_line;
  };
  for (const Jump& j : {Jump{"e", "Evans"}, Jump{"\x82L", "\x90lan"}, Jump{"EM", "ember"}}) {
    keys(Keys() << KC_HOME << j.typed);
    EXPECT_EQ(line_last(0), j.first_line) << j.typed;
  }
  EXPECT_EQ(vid_memory_beeps(), 0);
  EXPECT_TRUE(card_list_key(KC_ESC));
}

TEST_F(CardList, EnterMakesTheChosenCardTheOneUpdateRewrites) {
  many_stored();
  run(Keys() << 'L' << KC_DOWN << KC_DOWN << KC_ENTER);
  EXPECT_EQ(trimmed(text_at(1, 36, 19).c_str(), 19), "Clark");
  run(Keys() << 'U' << "chosen" << KC_ESC);
  EXPECT_EQ(message(), CARD_MSG_UPDATED);
  finish();
  std::vector<CardRecord> cards = stored();
  ASSERT_EQ(cards.size(), static_cast<std::size_t>(SET_SIZE));
  for (int i = 0; i < SET_SIZE; ++i)
    EXPECT_EQ(text(cards[i].company), i == 2 ? "Chosen" : "Co") << LAST_NAMES[i];
}

TEST_F(CardList, EscChangesNothing) {
  many_stored();
  run(search("ann", "hayes") << KC_F5 << KC_PGDN << "w" << KC_ESC << 'U' << "kept" << KC_ESC);
  EXPECT_EQ(trimmed(text_at(1, 36, 19).c_str(), 19), "Hayes");
  EXPECT_EQ(message(), CARD_MSG_UPDATED);
  // After Esc the steps go on from the card shown.
  run(Keys() << ' ');
  EXPECT_EQ(trimmed(text_at(1, 36, 19).c_str(), 19), "Irwin");
  finish();
  std::vector<CardRecord> cards = stored();
  for (int i = 0; i < SET_SIZE; ++i)
    EXPECT_EQ(text(cards[i].company), i == 7 ? "Kept" : "Co") << LAST_NAMES[i];
}

TEST_F(CardList, AnotherProgramsChangesShowOnTheNextRead) {
  many_stored();
  ASSERT_EQ(card_list_open(), 0);
  ASSERT_TRUE(add_elsewhere({"Ann", "Sand", "Co", "", "", 999}));      // on the next page
  ASSERT_TRUE(delete_elsewhere({"Ann", "Clark", "Co", "", "", 102}));  // on this one
  keys(Keys() << KC_DOWN);                                             // the page is read afresh
  std::vector<std::string> first = names(0, PAGE_LINES + 1);
  first.erase(first.begin() + 2);
  EXPECT_EQ(page(), first);
  EXPECT_EQ(counter(), "2 of 25");
  keys(Keys() << KC_PGDN);
  EXPECT_EQ(page(), (std::vector<std::string>{"Sand", "Stone", "Turner", "Upton", "Vance", "Walsh",
                                              "Xu", "Young"}));
  EXPECT_TRUE(card_list_key(KC_ESC));
}

// Enter on a card another program deleted since the page was read: the card
// now in its place is shown, and is the one Update rewrites.
TEST_F(CardList, EnterOnACardGoneMeanwhileShowsTheNext) {
  many_stored();
  ASSERT_EQ(card_list_open(), 0);
  keys(Keys() << KC_DOWN);
  ASSERT_TRUE(delete_elsewhere({"Ann", "Baker", "Co", "", "", 101}));
  EXPECT_TRUE(card_list_key(KC_ENTER));
  EXPECT_EQ(trimmed(text_at(1, 36, 19).c_str(), 19), "Clark");
  run(Keys() << 'U' << "next" << KC_ESC);
  finish();
  std::vector<CardRecord> cards = stored();
  ASSERT_EQ(cards.size(), static_cast<std::size_t>(SET_SIZE - 1));
  EXPECT_EQ(text(cards[1].last_name), "Clark");
  EXPECT_EQ(text(cards[1].company), "Next");
}

// A page read while another program holds the first cards locked as it
// changes them: the list reads them as last written, waiting for none, and
// pages on past them.
TEST_F(CardList, ReadsPastCardsAWriterHolds) {
  many_stored();
  LockHolder holder;
  ASSERT_TRUE(holder.hold(2));
  ASSERT_EQ(card_list_open(), 0);
  EXPECT_EQ(isam_error, 0);
  EXPECT_EQ(page(), names(0, PAGE_LINES));
  keys(Keys() << KC_PGDN);
  EXPECT_EQ(page(), names(PAGE_LINES, SET_SIZE));
  EXPECT_TRUE(card_list_key(KC_ESC));
  EXPECT_TRUE(holder.release());
}

// Another program that only reads (an export, say) holds shared locks: the
// list reads the same cards beside it.
TEST_F(CardList, ReaderBesideDoesNotStopTheList) {
  many_stored();
  LockHolder reader;
  ASSERT_TRUE(reader.hold(3, ISAM_LOCK_READ));
  EXPECT_EQ(card_list_open(), 0);
  EXPECT_EQ(isam_error, 0);
  EXPECT_TRUE(reader.release());
}

// ---------------------------------------------------------------- find

class CardFind : public CardBrowse {
 protected:
  void stored_for_find() {
    // CP437: 0x82 é, 0x81 ü, 0x90 É.
    store_cards({{"Bob", "Adams", "Harbour Rope", "", "", 10},
                 {"Zoe", "M\x81ller", "", "Caf\x82 Town", "", 11},
                 {"Ann", "Noel", "", "", "ann@CAFE.example", 12},
                 {"Eve", "Roth", "Harbourside", "", "", 13}});
    start();
  }
  std::string shown_last() { return trimmed(text_at(1, 36, 19).c_str(), 19); }
};

struct FindCase {
  const char* name;
  Keys keys;
  const char* last;  // of the card shown afterwards
  const char* message;
};

class CardFindCase : public CardFind, public ::testing::WithParamInterface<FindCase> {};

Keys find(const char* text) { return Keys() << 'F' << text << KC_ENTER; }

TEST_P(CardFindCase, FindsTheNextCardHoldingTheText) {
  stored_for_find();
  run(GetParam().keys);
  EXPECT_EQ(shown_last(), GetParam().last);
  EXPECT_EQ(message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CardFindCase,
    ::testing::Values(
        FindCase{"FromStartUp", find("harbour"), "Adams", CARD_MSG_CLEAR},
        FindCase{"IgnoresCase", find("HARBOURSIDE"), "Roth", CARD_MSG_CLEAR},
        FindCase{"AfterTheShownCard", Keys() << ' ' << find("harbour"), "Roth", CARD_MSG_CLEAR},
        FindCase{"FAgainFindsTheNext", find("harbour") << 'F' << KC_ENTER, "Roth", CARD_MSG_CLEAR},
        // The field opens empty: what is typed is the whole text.
        FindCase{"FOpensEmpty", find("harbour") << find("side"), "Roth", CARD_MSG_CLEAR},
        FindCase{"SlashOpensEmpty", find("harbour") << '/' << "cafe" << KC_ENTER, "M\x81ller",
                 CARD_MSG_CLEAR},
        FindCase{"EscKeepsTheLastText", find("harbour") << 'F' << "cafe" << KC_ESC << 'n', "Roth",
                 CARD_MSG_CLEAR},
        FindCase{"SlashAndN", Keys() << '/' << "cafe" << KC_ENTER << 'n', "Noel", CARD_MSG_CLEAR},
        FindCase{"AccentsInTheCard", find("mull"), "M\x81ller", CARD_MSG_CLEAR},
        FindCase{"AccentsTyped", find("M\x81LL"), "M\x81ller", CARD_MSG_CLEAR},
        FindCase{"AccentsTypedFindPlainLetters", find("no\x89l"), "Noel", CARD_MSG_CLEAR},
        FindCase{"WrapsOnce", Keys() << KC_END << find("rope"), "Adams", CARD_MSG_WRAPPED},
        FindCase{"WrapsToTheShownCard", find("rope") << 'n', "Adams", CARD_MSG_WRAPPED},
        FindCase{"NotFoundKeepsTheCard", Keys() << ' ' << ' ' << find("nowhere"), "M\x81ller",
                 CARD_MSG_TEXT_NOT_FOUND},
        FindCase{"EscFindsNothing", Keys() << ' ' << 'F' << "harbour" << KC_ESC, "Adams",
                 CARD_MSG_CLEAR}),
    [](const ::testing::TestParamInfo<FindCase>& p) { return p.param.name; });

// The text and the fields alike: case and accents aside, in any field.
TEST(CardHoldsText, IgnoresCaseAndAccentsOnBothSides) {
  CardRecord card = make_card({"Zo\x89", "M\x81ller", "Caf\x82 Rope", "Tamsley", "z@ex.org", 1});
  struct Case {
    const char* text;
    bool held;
  };
  const Case cases[] = {{"mull", true},      {"M\x9aLL", true},   {"CAF\x90", true},
                        {"caf\x82 r", true}, {"zoe", true},       {"tams", true},
                        {"Z@EX", true},      {"rope   ", true},   {"mxll", false},
                        {"cafes", false},    {"tamsleyx", false}, {"", true}};
  for (const Case& c : cases) EXPECT_EQ(card_holds_text(card, c.text), c.held) << c.text;

  // A character that folds to two: the sharp s is held as "SS" and found by it.
  CardRecord street = make_card({"Ida", "Gro\xE1", "",
                                 "Bad Stra\xE1"
                                 "en",
                                 "", 2});
  for (const char* text : {"GROSS", "gro\xE1", "strassen",
                           "STRA\xE1"
                           "E"})
    EXPECT_TRUE(card_holds_text(street, text)) << text;
  EXPECT_FALSE(card_holds_text(street, "grosse"));
}

TEST_F(CardFind, NotFoundLeavesTheShownCardTheOneUpdateRewrites) {
  stored_for_find();
  run(Keys() << KC_END << find("nowhere") << 'U' << "stillwaters" << KC_ESC);
  EXPECT_EQ(message(), CARD_MSG_UPDATED);
  finish();
  std::vector<CardRecord> cards = stored();
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_EQ(text(cards[3].company), "Stillwaters");
  EXPECT_EQ(text(cards[0].company), "Harbour Rope");
}

// Another program adds a card holding the text after the find began from
// here: the next find reads it.
TEST_F(CardFind, FindsWhatAnotherProgramAdded) {
  stored_for_find();
  run(find("quarry"));
  EXPECT_EQ(message(), CARD_MSG_TEXT_NOT_FOUND);
  ASSERT_TRUE(add_elsewhere({"Ida", "Pike", "Quarry Co", "", "", 14}));
  run(Keys() << 'n');
  EXPECT_EQ(shown_last(), "Pike");
}

// Another program holds every card locked while it changes them: find reads
// them as last written, waiting for none.
TEST_F(CardFind, ReadsPastCardsAWriterHolds) {
  stored_for_find();
  LockHolder writer;
  ASSERT_TRUE(writer.hold(4));
  run(find("harbourside"));
  EXPECT_EQ(shown_last(), "Roth");
  EXPECT_EQ(message(), CARD_MSG_CLEAR);
  EXPECT_EQ(isam_error, 0);
  EXPECT_TRUE(writer.release());
  // The card found is the current one: Update rewrites it.
  run(Keys() << 'U' << "ropewalk yards" << KC_ESC);
  EXPECT_EQ(message(), CARD_MSG_UPDATED);
  finish();
  EXPECT_EQ(text(stored()[3].company), "Ropewalk yards");
}

// ---------------------------------------------------------------- e-mail

TEST_F(CardBrowse, EmailIsShownEditedLastAndStored) {
  store_cards(
      {{"Bob", "Adams", "A", "", "bob@adams.example", 10}, {"Ann", "Lee", "L", "", "", 11}});
  // A card stored before the address existed: NUL bytes in its place.
  ASSERT_EQ(isam_open(CARD_PARAM_FILE), 0);
  CardRecord old = make_card({"Cy", "Cole", "C", "", "", 12});
  std::memset(old.email, 0, sizeof old.email);
  ASSERT_EQ(isam_add_record(CARD_DATA_FILE, &old), 0);
  ASSERT_EQ(isam_close(), 0);
  start();
  run(Keys() << ' ');
  EXPECT_EQ(text_at(2, 1, 6), "E-mail");
  EXPECT_TRUE(run_has_attr(2, 1, 6, 0x1E));
  EXPECT_EQ(text_at(2, 9, 40), std::string("bob@adams.example") + std::string(23, ' '));
  EXPECT_TRUE(run_has_attr(2, 9, 40, 0x1F));
  EXPECT_EQ(text_at(2, 49, 1), " ");
  for (const char* last : {"Cole", "Lee"}) {  // an empty address shows blank
    run(Keys() << ' ');
    EXPECT_EQ(trimmed(text_at(1, 36, 19).c_str(), 19), last);
    EXPECT_EQ(text_at(2, 9, 40), std::string(40, ' ')) << last;
  }

  // Update: the address is the last field, after both notes lines.
  Keys k;
  k << 'U';
  for (int i = 0; i < 13; ++i) k << KC_ENTER;
  k << "Ann.Lee@Example.org" << KC_ENTER;
  run(k);
  EXPECT_EQ(message(), CARD_MSG_UPDATED);
  EXPECT_EQ(text_at(2, 9, 19), "Ann.Lee@Example.org");

  // Add: the same field, last.
  Keys a;
  a << 'A' << "cy" << KC_ENTER << "moss" << KC_ENTER;
  for (int i = 0; i < 13; ++i) a << KC_ENTER;
  a << "cy@moss.example" << KC_ENTER;
  run(a);
  EXPECT_EQ(message(), CARD_MSG_ADDED);
  finish();
  std::vector<CardRecord> cards = stored();
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_EQ(text(cards[0].email), "bob@adams.example");
  EXPECT_EQ(std::string(cards[2].email, 41),
            std::string("Ann.Lee@Example.org") + std::string(21, ' ') + '\0');
  EXPECT_EQ(text(cards[3].email), "cy@moss.example");
  EXPECT_EQ(text(cards[3].last_name), "Moss");
}

}  // namespace
