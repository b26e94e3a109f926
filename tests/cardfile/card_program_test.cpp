// The card program driven in-process with scripted keys on the memory
// display, on a card file set made by `cardset init`: one test per command
// path, checked on the screen cells and on the cards stored.
#include "card_program_fixture.h"
#include "os.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace card_test;

TEST_F(CardProgram, AddStoresTheCardAndTakesTheNextNumberOnADuplicate) {
  start();
  Keys k;
  k << 'A' << "ann" << KC_ENTER << "lee" << KC_ENTER << "acme" << KC_ENTER;
  for (int i = 0; i < 6; ++i) k << KC_ENTER;  // streets, city, province, postal code
  k << "5551234567" << KC_ESC;                // Esc still stores
  run(k);
  EXPECT_EQ(message(), CARD_MSG_ADDED);
  EXPECT_TRUE(run_has_attr(13, 32, 23, 0x1E));
  EXPECT_EQ(text_at(1, 9, 4), "Ann ");
  EXPECT_TRUE(run_has_attr(1, 9, 19, 0x1F));
  EXPECT_EQ(text_at(3, 36, 14), "(555)-123-4567");

  // A new run draws the same first number; with the same first four
  // letters of both names the key is taken, so the next number.
  restart();
  run(add_card("ann marie", "lee jones", "Two"));
  finish();

  std::vector<CardRecord> cards = stored();
  ASSERT_EQ(cards.size(), 2u);
  const CardRecord& c = cards[0];
  EXPECT_EQ(c.card_number, FIRST_NUMBER);
  EXPECT_EQ(cards[1].card_number, FIRST_NUMBER + 1);
  EXPECT_EQ(text(cards[1].company), "Two");

  EXPECT_EQ(c.record_flag, 0);
  EXPECT_EQ(std::string(c.last_name, 20), std::string("Lee") + std::string(16, ' ') + '\0');
  EXPECT_EQ(std::string(c.first_name, 20), std::string("Ann") + std::string(16, ' ') + '\0');
  EXPECT_EQ(text(c.company), "Acme");
  EXPECT_EQ(std::string(c.number_1, 15), std::string("(555)-123-4567") + '\0');
  EXPECT_EQ(std::string(c.number_2, 15), std::string("(   )-   -    ") + '\0');
  EXPECT_EQ(std::string(c.province, 3), std::string("  ") + '\0');
  EXPECT_EQ(std::string(c.notes_2, 40), std::string(39, ' ') + '\0');
  EXPECT_EQ(std::string(c.email, 41), std::string(40, ' ') + '\0');
  EXPECT_EQ(c.card_type, 'D');
  EXPECT_TRUE(std::regex_match(std::string(c.date_stamp), std::regex(R"(\d\d/\d\d/\d\d)")));
  EXPECT_TRUE(std::regex_match(std::string(c.time_stamp), std::regex(R"(\d\d:\d\d:\d\d)")));
  EXPECT_EQ(c.date_stamp[8], '\0');
  EXPECT_EQ(c.time_stamp[8], '\0');
}

// The target's card number is 0: whatever card was shown before, a search
// lands on the first card with the typed names.
TEST_F(CardProgram, SearchShowsTheFirstCardWithTheTypedNames) {
  four_cards();
  run(search("ann", "lee"));
  EXPECT_EQ(shown_company(), "First");
  EXPECT_EQ(message(), CARD_MSG_CLEAR);

  // Esc in the search form still searches.
  run(Keys() << 'S' << "bob" << KC_ENTER << "adams" << KC_ESC);
  EXPECT_EQ(shown_first(), "Bob");

  // Adams (3305, low byte 0xE9) and Young (14039, low byte 0xD7) shown
  // before: both Lee cards (0x1E, 0xE2) used to sort below the target.
  run(search("bob", "adams") << search("ann", "lee"));
  EXPECT_EQ(shown_company(), "First");
  run(search("zed", "young") << search("ann", "lee"));
  EXPECT_EQ(shown_company(), "First");
  run(search("ann", "lee") << ' ' << search("ann", "lee"));
  EXPECT_EQ(shown_company(), "First");

  run(search("zz", "zz"));
  EXPECT_EQ(message(), CARD_MSG_NOT_FOUND);
  EXPECT_EQ(shown_first(), "Zz");  // a blank card with the typed names
  EXPECT_EQ(shown_company(), "");
}

struct ConfirmCase {
  int key;
  bool deletes;
};

class CardDelete : public CardProgram, public ::testing::WithParamInterface<ConfirmCase> {};

TEST_P(CardDelete, OnlyTheDeleteKeysConfirm) {
  start();
  run(add_card("bob", "adams", "A") << add_card("ann", "lee", "First"));
  restart();
  run(search("bob", "adams") << 'D' << GetParam().key);
  if (GetParam().deletes) {
    EXPECT_EQ(message(), CARD_MSG_DELETED);
    EXPECT_EQ(shown_first(), "");
    // A second Delete has no card to act on: refused, nothing shown.
    run(Keys() << 'D' << 'D');
    EXPECT_EQ(message(), CARD_MSG_CLEAR);
  } else {
    EXPECT_EQ(message(), CARD_MSG_CLEAR);
    EXPECT_EQ(shown_first(), "Bob");
  }
  finish();
  std::vector<CardRecord> cards = stored();
  ASSERT_EQ(cards.size(), GetParam().deletes ? 1u : 2u);
  EXPECT_EQ(text(cards.back().company), "First");
}

INSTANTIATE_TEST_SUITE_P(Keys, CardDelete,
                         ::testing::Values(ConfirmCase{'D', true}, ConfirmCase{'d', true},
                                           ConfirmCase{KC_F8, true}, ConfirmCase{'x', false},
                                           ConfirmCase{KC_ESC, false}, ConfirmCase{'A', false}));

TEST_F(CardProgram, UpdateChangesOnlyTheOtherFields) {
  start();
  run(add_card("bob", "adams", "A") << add_card("ann", "lee", "First"));
  restart();
  run(search("ann", "lee") << 'U' << "third" << KC_ENTER << "2 Elm" << KC_ESC);
  EXPECT_EQ(message(), CARD_MSG_UPDATED);
  finish();
  std::vector<CardRecord> cards = stored();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(text(cards[0].company), "A");
  const CardRecord& lee = cards[1];
  EXPECT_EQ(text(lee.first_name), "Ann");
  EXPECT_EQ(text(lee.last_name), "Lee");
  EXPECT_EQ(lee.card_number, SECOND_NUMBER);
  EXPECT_EQ(text(lee.company), "Third");
  EXPECT_EQ(text(lee.street_1), "2 Elm");
}

// After these the card on the screen is not the engine's current record;
// an Update must rewrite nothing.
struct NotCurrentCase {
  const char* name;
  Keys keys;
  std::size_t cards_left;
};

class CardUpdateRefused : public CardProgram,
                          public ::testing::WithParamInterface<NotCurrentCase> {};

TEST_P(CardUpdateRefused, RewritesNothing) {
  start();
  run(add_card("bob", "adams", "A") << add_card("ann", "lee", "First"));
  restart();
  run(Keys(GetParam().keys) << 'U' << "junk" << KC_ESC);
  EXPECT_EQ(message(), CARD_MSG_CLEAR);
  finish();
  std::vector<CardRecord> cards = stored();  // every card still reads by its key
  ASSERT_EQ(cards.size(), GetParam().cards_left);
  EXPECT_EQ(text(cards[0].company), "A");
  if (cards.size() == 2) {
    EXPECT_EQ(text(cards[1].company), "First");
  }
}

INSTANTIATE_TEST_SUITE_P(
    After, CardUpdateRefused,
    ::testing::Values(NotCurrentCase{"Delete", search("ann", "lee") << 'D' << 'D', 1},
                      NotCurrentCase{"FailedSearch", search("ann", "lee") << search("zz", "zz"), 2},
                      NotCurrentCase{"StartUp", Keys(), 2}),
    [](const ::testing::TestParamInfo<NotCurrentCase>& p) { return p.param.name; });

TEST_F(CardProgram, RecordLockedByAnotherProcessShowsTheErrorPanel) {
  start();
  run(add_card("bob", "adams", "A"));
  finish();

  LockHolder holder;
  ASSERT_TRUE(holder.hold(1));

  scr_test_reset();
  vid_memory_select();
  start();
  // Blank names find the locked card: the error panel waits for its key,
  // then the card screen comes back with the message.
  kbd_memory_feed({KC_ESC, 'x'});
  card_search();
  EXPECT_EQ(isam_error, ERR_LOCK_DATA);
  EXPECT_EQ(isam_error_file, CARD_DATA_FILE);
  EXPECT_EQ(kbd_memory_pending(), 0);
  EXPECT_EQ(text_at(1, 1, 5), "First");
  EXPECT_EQ(message(), CARD_MSG_NOT_FOUND);

  EXPECT_TRUE(holder.release());

  // Once the holder is gone the same search finds the card.
  run(Keys() << 'S' << KC_ESC);
  EXPECT_EQ(shown_first(), "Bob");
}

// Another program on the same set: forked before the card program opens
// it, so that its engine and locks are its own; it makes its change to the
// first card when told to, and ends.
class OtherProgram {
 public:
  explicit OtherProgram(void (*change)(CardRecord*)) {
    if (pipe(go_) != 0) return;
    pid_ = fork();
    if (pid_ != 0) return;
    char c;
    if (read(go_[0], &c, 1) != 1) _exit(3);
    static CardRecord r;
    if (isam_open("ORVANE.DDL") != 0 || isam_lock(ISAM_LOCK_ON_CHECKED) != 0 ||
        isam_read_first(CARD_INDEX, &r) != 0)
      _exit(4);
    change(&r);
    int rc = isam_error;
    isam_lock(ISAM_LOCK_OFF);
    _exit(rc == 0 && isam_close() == 0 ? 0 : 5);
  }
  // Lets the change run; its exit status (0 when it was made).
  int run() {
    char c = 'g';
    if (pid_ < 0 || write(go_[1], &c, 1) != 1) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~OtherProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Two users show the same card; one changes or deletes it, then the other
// deletes it: refused, and after the error panel the screen shows the card
// as stored now (or, when it is gone, a blank card), saying which.
struct SecondSaveCase {
  const char* name;
  void (*change)(CardRecord*);
  const char* company_shown;
  const char* message;
};

class CardSecondSave : public CardProgram, public ::testing::WithParamInterface<SecondSaveCase> {};

TEST_P(CardSecondSave, IsRefusedAndShowsTheStoredCard) {
  start();
  run(add_card("ann", "lee", "First"));
  finish();
  OtherProgram other(GetParam().change);
  scr_test_reset();
  vid_memory_select();
  start();
  run(search("ann", "lee"));
  ASSERT_EQ(shown_company(), "First");
  ASSERT_EQ(other.run(), 0);

  // Delete, confirmed; the error panel takes the 'x'.
  kbd_memory_feed({'D', 'x'});
  card_delete();
  EXPECT_EQ(isam_error, ERR_RECORD_CHANGED);
  EXPECT_EQ(kbd_memory_pending(), 0);
  EXPECT_EQ(shown_company(), GetParam().company_shown);
  EXPECT_EQ(message(), GetParam().message);
  finish();
  std::vector<CardRecord> cards = stored();
  if (std::string(GetParam().name) == "DeleteAfterDelete") {
    EXPECT_TRUE(cards.empty());
  } else {
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(text(cards[0].company), "Other");
  }
}

void set_company(CardRecord* r, const char* company) {
  std::memset(r->company, ' ', sizeof r->company - 1);
  std::memcpy(r->company, company, std::strlen(company));
}

void update_company(CardRecord* r) {
  static CardRecord changed = *r;
  set_company(&changed, "Other");
  isam_rewrite_record(CARD_DATA_FILE, &changed);
}

INSTANTIATE_TEST_SUITE_P(
    AfterAnother, CardSecondSave,
    ::testing::Values(
        SecondSaveCase{"DeleteAfterUpdate", update_company, "Other", "Changed by another user"},
        SecondSaveCase{"DeleteAfterDelete", [](CardRecord*) { isam_delete_record(CARD_DATA_FILE); },
                       "", CARD_MSG_GONE}),
    [](const ::testing::TestParamInfo<SecondSaveCase>& p) { return p.param.name; });

void print_warning_rows() {
  std::fprintf(stderr, "[%s|%s]\n", text_at(1, 0, 56).c_str(), text_at(10, 0, 56).c_str());
}

// The program prints the panel's texts and codes on its way out, since the
// restored terminal may no longer show the panel; then the panel's cells are
// printed at exit. Its standard output is joined to the standard error the
// test reads.
TEST_F(CardProgram, MissingParameterFileEndsWithTheWarningPanel) {
  ASSERT_EQ(unlink("ORVANE.DDL"), 0);
  EXPECT_EXIT(
      {
        dup2(2, 1);
        std::atexit(print_warning_rows);
        kbd_memory_feed({'x'});
        card_start();
      },
      ::testing::ExitedWithCode(1),
      "\nW A R N I N G\nAn error condition has occured which requires\n"
      "the network administrators aid\\.\n.*\nError Code 1 : 102\nError Code 2 : 0\n"
      ".* holds no card file set \\(no ORVANE\\.DDL\\); make one with: cardset init .*\n"
      ".*W A R N I N G.*Error Code 1 : 102 ");
}

// A write that fails while a command stores a card ends the program with the
// warning panel, as a failed open does.
TEST_F(CardProgram, FailedWriteEndsWithTheWarningPanel) {
  EXPECT_EXIT(
      {
        dup2(2, 1);
        std::atexit(print_warning_rows);
        start();
        os_fault_install();
        os_fault_fail_write(1, EIO, true);
        kbd_memory_feed({'A', KC_ESC});
        card_command_loop();
      },
      ::testing::ExitedWithCode(1),
      "\nW A R N I N G\n.*\nError Code 1 : 37\nError Code 2 : 2\n"
      ".*W A R N I N G.*Error Code 1 : 37 ");
}

TEST_F(CardProgram, F2InAFormMovesTheWindowAndKeepsEditing) {
  start();
  run(Keys() << 'A' << KC_F2 << KC_RIGHT << KC_RIGHT << KC_DOWN << KC_ENTER << "ann" << KC_ESC);
  // The window's inside now starts at screen row 5, column 13.
  EXPECT_EQ(vid_memory_row_text(5 + 1).substr(13 + 1, 5), "First");
  EXPECT_EQ(vid_memory_row_text(5 + 13).substr(13 + 32, 23), CARD_MSG_ADDED);
  finish();
  std::vector<CardRecord> cards = stored();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(text(cards[0].first_name), "Ann");
}

TEST_F(CardProgram, HangUpInAFormStoresNothingAndLeavesCleanly) {
  start();
  kbd_memory_feed({'A', 'a', 'n', 'n'});  // then the keyboard reads as a hang-up
  card_command_loop();
  EXPECT_TRUE(kbd_quit_requested());
  finish();
  EXPECT_TRUE(stored().empty());
}

TEST(CardOptions, HelpAndVersionPrintAndSucceed) {
  // The version is the one the panels show.
  const char* cases[][2] = {{"--help", "Usage: orvane"}, {"--version", "orvane V1.2\n"}};
  for (auto& c : cases) {
    char prog[] = "orvane";
    std::string arg = c[0];
    char* argv[] = {prog, &arg[0], nullptr};
    ::testing::internal::CaptureStdout();
    int code = card_main(2, argv);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out.rfind(c[1], 0), 0u) << out;
  }
}

}  // namespace
