// Changing cards in-process on the memory display: Ctrl-X out of every form,
// Rename, an update that meets another user's change, refusals in words,
// Search by names whatever their case, and the set's folder on the command line.
#include "card_program_fixture.h"
#include "isam.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace card_test;

const CardSpec ADAMS = {"Bob", "Adams", "A", "", "", 3305};
const CardSpec LEE = {"Ann", "Lee", "First", "Tamsley", "", 8222};

class CardEdit : public CardProgram {
 protected:
  void SetUp() override {
    CardProgram::SetUp();
    card_param_path = CARD_PARAM_FILE;
  }
  // Adams and Lee stored, Lee's stamps set; Lee shown and current.
  void lee_shown() {
    store_cards({ADAMS});
    CardRecord lee = make_card(LEE);
    std::memcpy(lee.date_stamp, "01/02/03", 9);
    std::memcpy(lee.time_stamp, "04:05:06", 9);
    ASSERT_EQ(isam_open(CARD_PARAM_FILE), 0);
    ASSERT_EQ(isam_add_record(CARD_DATA_FILE, &lee), 0);
    ASSERT_EQ(isam_close(), 0);
    start();
    run(search("ann", "lee"));
    ASSERT_EQ(shown_company(), "First");
  }
  // Runs keys that end inside a form: the keyboard then reads as a quit,
  // which stores nothing, and the screen is left as the form showed it.
  void run_into_form(const Keys& keys) {
    kbd_memory_feed(keys.codes);
    card_command_loop();
    EXPECT_TRUE(kbd_quit_requested());
  }
  std::string shown_last() { return trimmed(text_at(1, 36, 19).c_str(), 19); }
  std::string shown_at(int row) { return trimmed(text_at(row, 9, 19).c_str(), 19); }
};

// A named key script, for the tables below.
struct WordsCase {
  const char* name;
  Keys keys;
};

// ---------------------------------------------------------------- Ctrl-X

struct CancelCase {
  const char* name;
  Keys keys;  // from Lee shown, ending in Ctrl-X
};

class CardCancel : public CardEdit, public ::testing::WithParamInterface<CancelCase> {};

// Whatever the form, Ctrl-X stores nothing and shows the card as it was
// (stamps included), which stays the card Update rewrites.
TEST_P(CardCancel, StoresNothingAndShowsTheCardAsItWas) {
  lee_shown();
  run(GetParam().keys);
  EXPECT_EQ(message(), CARD_MSG_CANCELLED);
  EXPECT_EQ(shown_first(), "Ann");
  EXPECT_EQ(shown_last(), "Lee");
  EXPECT_EQ(shown_company(), "First");
  EXPECT_EQ(text_at(7, 36, 8), "01/02/03");
  EXPECT_EQ(text_at(8, 36, 8), "04:05:06");

  run(Keys() << 'U' << "After" << KC_ESC);
  EXPECT_EQ(message(), CARD_MSG_UPDATED);
  finish();
  std::vector<CardRecord> cards = stored();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(text(cards[0].last_name), "Adams");
  EXPECT_EQ(text(cards[1].last_name), "Lee");
  EXPECT_EQ(text(cards[1].company), "After");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CardCancel,
    ::testing::Values(
        CancelCase{"EmptyAdd", Keys() << 'A' << KC_CTRL_X},
        CancelCase{"AddTyped",
                   Keys() << KC_F6 << "cy" << KC_ENTER << "moss" << KC_ENTER << "Co" << KC_CTRL_X},
        CancelCase{"Update", Keys() << 'U' << "Junk" << KC_DOWN << "1 Elm" << KC_CTRL_X},
        CancelCase{"Search", Keys() << 'S' << "bob" << KC_ENTER << KC_CTRL_X},
        CancelCase{"Rename", Keys() << KC_F4 << "Zed" << KC_ENTER << "Young" << KC_CTRL_X},
        CancelCase{"Find", Keys() << 'F' << "adams" << KC_CTRL_X}),
    [](const ::testing::TestParamInfo<CancelCase>& p) { return p.param.name; });

// ---------------------------------------------------------------- Rename

TEST_F(CardEdit, RenameMovesTheCardToItsNewKeyKeepingNumberAndStamps) {
  lee_shown();
  run(Keys() << KC_F4 << "Anne" << KC_ENTER << "Leigh" << KC_ENTER);
  EXPECT_EQ(message(), CARD_MSG_RENAMED);
  EXPECT_EQ(shown_first(), "Anne");
  EXPECT_EQ(shown_last(), "Leigh");

  // The steps go on from the new key, and the moved card is the one Update
  // rewrites.
  run(Keys() << KC_UP);
  EXPECT_EQ(shown_last(), "Adams");
  run(Keys() << ' ' << 'U' << "Moved" << KC_ESC);
  EXPECT_EQ(message(), CARD_MSG_UPDATED);
  finish();

  std::vector<CardRecord> cards = stored();
  ASSERT_EQ(cards.size(), 2u);
  const CardRecord& moved = cards[1];
  EXPECT_EQ(text(moved.first_name), "Anne");
  EXPECT_EQ(text(moved.last_name), "Leigh");
  EXPECT_EQ(moved.card_number, LEE.number);
  EXPECT_EQ(text(moved.company), "Moved");
  EXPECT_EQ(text(moved.city), "Tamsley");
  ASSERT_EQ(isam_open(CARD_PARAM_FILE), 0);
  CardRecord old = make_card(LEE), r;
  char key[CARD_KEY_LENGTH];
  card_key_of(old, key);
  EXPECT_EQ(isam_read_eq(CARD_INDEX, key, &r), ERR_NOT_FOUND);  // nothing left at the old key
  ASSERT_EQ(isam_close(), 0);
}

TEST_F(CardEdit, RenameKeepsTheStampsItFound) {
  lee_shown();
  run(Keys() << KC_F4 << KC_ENTER << "Leigh" << KC_ESC);
  EXPECT_EQ(message(), CARD_MSG_RENAMED);
  EXPECT_EQ(text_at(7, 36, 8), "01/02/03");
  finish();
  std::vector<CardRecord> cards = stored();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(std::string(cards[1].date_stamp), "01/02/03");
  EXPECT_EQ(std::string(cards[1].time_stamp), "04:05:06");
}

struct RenameRefusedCase {
  const char* name;
  bool (*meanwhile)();  // what happens after Lee was shown
  int16_t code;         // on the error panel
  const char* company;  // shown afterwards; "" a blank card
  const char* message;
  std::size_t cards;  // stored afterwards
};

class CardRenameRefused : public CardEdit,
                          public ::testing::WithParamInterface<RenameRefusedCase> {};

// Refused with the error panel: the card stays under its names, and the
// message line says why.
TEST_P(CardRenameRefused, KeepsTheCardUnderItsNames) {
  lee_shown();
  ASSERT_TRUE(GetParam().meanwhile());
  kbd_memory_feed({KC_F4, 'A', 'n', 'n', 'e', KC_ENTER, 'L', 'e', 'i', 'g', 'h', KC_ENTER});
  card_command_loop();  // the keys run out at the panel: it reads a quit
  EXPECT_EQ(isam_error, GetParam().code);
  EXPECT_EQ(text_at(1, 1, 5), "First");  // the card screen after the panel
  EXPECT_NE(shown_last(), "Leigh");
  EXPECT_EQ(shown_company(), GetParam().company);
  EXPECT_EQ(message(), GetParam().message);
  finish();
  std::vector<CardRecord> cards = stored();
  EXPECT_EQ(cards.size(), GetParam().cards);
  for (const CardRecord& c : cards) EXPECT_NE(text(c.last_name), "Leigh");
}

INSTANTIATE_TEST_SUITE_P(
    When, CardRenameRefused,
    ::testing::Values(
        // Same first four letters of both names and the same card number.
        RenameRefusedCase{"TheKeyIsTaken",
                          [] {
                            return add_elsewhere({"Anne", "Leighton", "T", "", "", 8222});
                          },
                          ERR_DUPLICATE_KEY, "First", "Key already in use     ", 3},
        RenameRefusedCase{"AnotherUserChangedIt",
                          [] {
                            return change_elsewhere(LEE, [](CardRecord* r) {
                              put_text(r->company, sizeof r->company, "Other");
                            });
                          },
                          ERR_RECORD_CHANGED, "Other", "Changed by another user", 2},
        RenameRefusedCase{"AnotherUserDeletedIt", [] { return delete_elsewhere(LEE); },
                          ERR_RECORD_CHANGED, "", CARD_MSG_GONE, 1}),
    [](const ::testing::TestParamInfo<RenameRefusedCase>& p) { return p.param.name; });

// With no card shown, or a blank one, there is nothing to rename: no form
// opens and the keys after F4 are commands.
TEST_F(CardEdit, RenameNeedsAShownCard) {
  store_cards({ADAMS});
  start();
  run(Keys() << KC_F4 << search("zz", "zz") << KC_F4);
  EXPECT_EQ(message(), CARD_MSG_NOT_FOUND);
  finish();
  std::vector<CardRecord> cards = stored();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(text(cards[0].last_name), "Adams");
}

// ---------------------------------------------------------------- another user first

Keys update_then_panel() {
  // Company "Mine" over "First", street 2 "2 Elm"; Esc stores, 'x' leaves
  // the error panel.
  Keys k;
  k << 'U' << "Mine " << KC_ENTER << KC_ENTER << "2 Elm" << KC_ESC << 'x';
  return k;
}

bool change_street_city_company() {
  return change_elsewhere(LEE, [](CardRecord* r) {
    put_text(r->company, sizeof r->company, "Other");
    put_text(r->street_1, sizeof r->street_1, "9 Oak");
    put_text(r->city, sizeof r->city, "Corvell");
  });
}

// The form opens again on the card as stored now: the fields this user
// changed hold this user's values, every other one the other user's.
TEST_F(CardEdit, RefusedUpdateOpensTheFormAgainOnTheMergedCard) {
  lee_shown();
  ASSERT_TRUE(change_street_city_company());
  run_into_form(update_then_panel());
  EXPECT_EQ(message(), "Changed by another user");
  EXPECT_EQ(shown_at(3), "Mine");     // both changed it: this user's value
  EXPECT_EQ(shown_at(4), "9 Oak");    // the other user's
  EXPECT_EQ(shown_at(5), "2 Elm");    // this user's
  EXPECT_EQ(shown_at(7), "Corvell");  // the other user's
  finish();
  std::vector<CardRecord> cards = stored();  // nothing stored yet
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(text(cards[1].company), "Other");
}

struct MergeEndCase {
  const char* name;
  int key;  // that ends the form opened again
  const char* company;
  const char* street_2;
  const char* message;
};

class CardMergeEnd : public CardEdit, public ::testing::WithParamInterface<MergeEndCase> {};

// Esc stores the merge; Ctrl-X keeps the card as the other user left it.
TEST_P(CardMergeEnd, StoresTheMergeOrKeepsTheOtherUsersCard) {
  const MergeEndCase& c = GetParam();
  lee_shown();
  ASSERT_TRUE(change_street_city_company());
  run(update_then_panel() << c.key);
  EXPECT_EQ(message(), c.message);
  EXPECT_EQ(shown_company(), c.company);
  EXPECT_EQ(shown_at(4), "9 Oak");
  // Either way the card shown is the one stored, which Update rewrites.
  run(Keys() << 'U' << KC_END << "Notes" << KC_ESC);
  EXPECT_EQ(message(), CARD_MSG_UPDATED);
  finish();
  std::vector<CardRecord> cards = stored();
  ASSERT_EQ(cards.size(), 2u);
  const CardRecord& lee = cards[1];
  EXPECT_EQ(text(lee.company), c.company);
  EXPECT_EQ(text(lee.street_1), "9 Oak");
  EXPECT_EQ(text(lee.street_2), c.street_2);
  EXPECT_EQ(text(lee.city), "Corvell");
  EXPECT_EQ(text(lee.email), "Notes");
}

INSTANTIATE_TEST_SUITE_P(
    Keys, CardMergeEnd,
    ::testing::Values(MergeEndCase{"Esc", KC_ESC, "Mine", "2 Elm", CARD_MSG_UPDATED},
                      MergeEndCase{"CtrlX", KC_CTRL_X, "Other", "", CARD_MSG_CANCELLED}),
    [](const ::testing::TestParamInfo<MergeEndCase>& p) { return p.param.name; });

// Another user renamed the card (and changed nothing else): the form opens
// on it under its new names.
TEST_F(CardEdit, RefusedUpdateFollowsACardRenamedMeanwhile) {
  lee_shown();
  ASSERT_TRUE(change_elsewhere(
      LEE, [](CardRecord* r) { put_text(r->last_name, sizeof r->last_name, "Leigh"); }));
  run(update_then_panel() << KC_ESC);
  EXPECT_EQ(message(), CARD_MSG_UPDATED);
  EXPECT_EQ(shown_last(), "Leigh");
  finish();
  std::vector<CardRecord> cards = stored();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(text(cards[1].last_name), "Leigh");
  EXPECT_EQ(text(cards[1].company), "Mine");
  EXPECT_EQ(cards[1].card_number, LEE.number);
}

// Another user deleted the card: a blank card and the words for it; the
// next Add starts from this user's values.
TEST_F(CardEdit, RefusedUpdateOfADeletedCardOffersItToTheNextAdd) {
  lee_shown();
  ASSERT_TRUE(delete_elsewhere(LEE));
  run(update_then_panel());
  EXPECT_EQ(message(), CARD_MSG_GONE);
  EXPECT_EQ(shown_first(), "");
  EXPECT_EQ(shown_company(), "");
  run(Keys() << KC_F6 << KC_ESC);
  EXPECT_EQ(message(), CARD_MSG_ADDED);
  finish();
  std::vector<CardRecord> cards = stored();
  ASSERT_EQ(cards.size(), 2u);
  const CardRecord& again = cards[1];
  EXPECT_EQ(text(again.first_name), "Ann");
  EXPECT_EQ(text(again.last_name), "Lee");
  EXPECT_EQ(text(again.company), "Mine");
  EXPECT_EQ(text(again.street_2), "2 Elm");
  EXPECT_EQ(text(again.city), "Tamsley");
}

class CardRefillGone : public CardEdit, public ::testing::WithParamInterface<WordsCase> {};

// Only while the steps still go on from the deleted card: after a card was
// shown since, or a first Add, an Add starts blank.
TEST_P(CardRefillGone, AddStartsBlank) {
  lee_shown();
  ASSERT_TRUE(delete_elsewhere(LEE));
  run(update_then_panel());
  run_into_form(Keys(GetParam().keys) << 'A');
  EXPECT_EQ(shown_first(), "");
  EXPECT_EQ(shown_company(), "");
}

INSTANTIATE_TEST_SUITE_P(After, CardRefillGone,
                         ::testing::Values(WordsCase{"AnotherCardShown", Keys() << KC_HOME},
                                           WordsCase{"AnAddCancelled", Keys() << 'A' << KC_CTRL_X}),
                         [](const ::testing::TestParamInfo<WordsCase>& p) { return p.param.name; });

// ---------------------------------------------------------------- refusals in words

class CardRefusedInWords : public CardEdit, public ::testing::WithParamInterface<WordsCase> {};

// After the error panel the message line says what happened.
TEST_P(CardRefusedInWords, SaysWhyAfterThePanel) {
  lee_shown();
  LockHolder holder;
  ASSERT_TRUE(holder.hold(2));
  kbd_memory_feed(GetParam().keys.codes);
  card_command_loop();
  EXPECT_EQ(kbd_memory_pending(), 0);  // the panel took its key
  EXPECT_EQ(message(), "Locked by another user ");
  EXPECT_TRUE(run_has_attr(13, 32, 23, 0x1E));
  EXPECT_TRUE(holder.release());
}

INSTANTIATE_TEST_SUITE_P(Commands, CardRefusedInWords,
                         ::testing::Values(WordsCase{"Update", Keys() << 'U' << KC_ESC << 'x'},
                                           WordsCase{"Delete", Keys() << 'D' << 'D' << 'x'},
                                           WordsCase{"Rename", Keys() << KC_F4 << KC_ENTER
                                                                      << "Leigh" << KC_ESC << 'x'}),
                         [](const ::testing::TestParamInfo<WordsCase>& p) { return p.param.name; });

// ---------------------------------------------------------------- search

struct NameCase {
  const char* name;
  Keys keys;
  const char* company;  // of the card shown; "" a blank card
  const char* message;
};

class CardSearchNames : public CardEdit, public ::testing::WithParamInterface<NameCase> {};

TEST_P(CardSearchNames, FindsTheNamesWhateverTheirCase) {
  // CP437: 0x81 ü, 0x89 ë.
  store_cards({{"Kate", "O'Brien", "Kate", "", "", 10},
               {"Kim", "O'Bannon", "Kim", "", "", 11},
               {"JOHN", "SMITH", "Upper", "", "", 12},
               {"Zo\x89", "M\x81ller", "Accents", "", "", 13},
               {"Ann", "LEE", "Shouted", "", "", 14},
               {"Ann", "Lee", "Exact", "", "", 15},
               {"Annabel", "Leeds", "Longer", "", "", 16}});
  start();
  run(GetParam().keys);
  EXPECT_EQ(shown_company(), GetParam().company);
  EXPECT_EQ(message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Typed, CardSearchNames,
    ::testing::Values(
        NameCase{"ApostropheAndCase", search("kate", "o'brien"), "Kate", CARD_MSG_CLEAR},
        NameCase{"UpperCaseCard", search("john", "smith"), "Upper", CARD_MSG_CLEAR},
        NameCase{"AccentsAside", search("zoe", "muller"), "Accents", CARD_MSG_CLEAR},
        // "LEE" comes first in key order, but these are the names as typed.
        NameCase{"ExactNamesFirst", search("ann", "lee"), "Exact", CARD_MSG_CLEAR},
        NameCase{"ExactNamesOfTheOther", search("ANN", "LEE"), "Shouted", CARD_MSG_CLEAR},
        NameCase{"BeginningOfTheNames", search("", "o'b"), "Kim", CARD_MSG_CLEAR},
        NameCase{"BeginningOfBoth", search("annab", "lee"), "Longer", CARD_MSG_CLEAR},
        // Nothing begins so: the first card at or after the names in key order.
        NameCase{"ElseKeyOrder", search("", "n"), "Kim", CARD_MSG_CLEAR},
        NameCase{"NothingAfter", search("zz", "zz"), "", CARD_MSG_NOT_FOUND}),
    [](const ::testing::TestParamInfo<NameCase>& p) { return p.param.name; });

// ---------------------------------------------------------------- the folder

// orvane DIR works on the set in DIR, from any folder.
TEST_F(CardEdit, FolderOnTheCommandLineOpensTheSetThere) {
  store_cards({ADAMS});
  ASSERT_EQ(chdir("/"), 0);
  kbd_memory_feed({'x', 'A', 'z', 'e', 'd', KC_ENTER, 'y', 'o', 'u', 'n', 'g', KC_ESC, KC_F10});
  char prog[] = "orvane";
  std::string dir = set_;
  char* argv[] = {prog, &dir[0], nullptr};
  EXPECT_EQ(card_main(2, argv), 0);
  ASSERT_EQ(chdir(set_.c_str()), 0);
  card_param_path = CARD_PARAM_FILE;
  std::vector<CardRecord> cards = stored();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(text(cards[1].last_name), "Young");
}

// A folder without a set: the warning panel, then how to make one there.
TEST_F(CardEdit, FolderWithoutASetSaysHowToMakeOne) {
  std::string empty = set_ + "/../empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
  auto start_there = [&] {
    dup2(2, 1);
    kbd_memory_feed({'x'});
    char prog[] = "orvane";
    char* argv[] = {prog, &empty[0], nullptr};
    card_main(2, argv);
  };
  std::string said = "Error Code 1 : 102\n.*" + empty +
                     " holds no card file set \\(no ORVANE\\.DDL\\); make one with: cardset init " +
                     empty + "\n";
  EXPECT_EXIT(start_there(), ::testing::ExitedWithCode(1), said);
}

TEST(CardArguments, AnythingButOneFolderIsRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  const Case cases[] = {
      {{"one", "two"}, "Usage: orvane [DIR]\n"},
      {{"--bogus"}, "Usage: orvane [DIR]\n"},
      {{"--", "a", "b"}, "Usage: orvane [DIR]\n"},
      {{"/no/such/folder"}, "orvane: /no/such/folder: No such file or directory\n"},
      {{"/dev/null"}, "orvane: /dev/null: not a folder\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    std::vector<std::string> args = c.args;
    std::vector<char*> argv = {const_cast<char*>("orvane")};
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    ::testing::internal::CaptureStderr();
    int code = card_main(static_cast<int>(argv.size() - 1), argv.data());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, c.said);
  }
  card_param_path = CARD_PARAM_FILE;
}

}  // namespace
