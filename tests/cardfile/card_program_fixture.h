// The card program driven in-process with scripted keys on the memory
// display, on a card file set made by `cardset init`: the key scripts, the
// fixture that starts and stops the program, and another program on the set.
#pragma once

#include "card_set_fixture.h"
#include "card_test_screen.h"
#include "cardfile.h"
#include "isam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace card_test {

// A key script: characters of a text or single key codes.
struct Keys {
  std::vector<int> codes;
  Keys& operator<<(int code) {
    codes.push_back(code);
    return *this;
  }
  Keys& operator<<(const Keys& more) {
    codes.insert(codes.end(), more.codes.begin(), more.codes.end());
    return *this;
  }
  Keys& operator<<(const char* text) {
    for (; *text; ++text) codes.push_back(static_cast<unsigned char>(*text));
    return *this;
  }
};

// Add a card: names and company; Esc leaves the rest of the form.
inline Keys add_card(const char* first, const char* last, const char* company) {
  Keys k;
  k << 'A' << first << KC_ENTER << last << KC_ENTER << company << KC_ESC;
  return k;
}

inline Keys search(const char* first, const char* last) {
  Keys k;
  k << 'S' << first << KC_ENTER << last << KC_ENTER;
  return k;
}

inline std::string trimmed(const char* field, std::size_t width) {
  std::string s(field, strnlen(field, width));
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

template <std::size_t N>
std::string text(const char (&field)[N]) {
  return trimmed(field, N);
}

// Card numbers of the first adds after the seed 1000: 3305 (0x0CE9),
// 8222 (0x201E), 26850 (0x68E2), 14039 (0x36D7).
constexpr uint16_t FIRST_NUMBER = 3305;
constexpr uint16_t SECOND_NUMBER = 8222;

class CardProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ = sets_.make();
    if (set_.empty()) {
      GTEST_SKIP() << "cardset is not built";
    }
    ASSERT_NE(getcwd(old_dir_, sizeof old_dir_), nullptr);
    ASSERT_EQ(chdir(set_.c_str()), 0);
    scr_test_reset();
    vid_memory_select();
  }
  void TearDown() override {
    if (running_) card_finish();
    scr_test_reset();
    if (old_dir_[0]) {
      EXPECT_EQ(chdir(old_dir_), 0);
    }
  }

  // Start-up; the first key leaves the help panel.
  void start() {
    kbd_memory_feed({'x'});
    card_start();
    running_ = true;
  }
  // Runs the commands of a script, then F10; every key must be used.
  void run(const Keys& keys) {
    std::vector<int> codes = keys.codes;
    codes.push_back(KC_F10);
    kbd_memory_feed(codes);
    card_command_loop();
    ASSERT_EQ(kbd_memory_pending(), 0);
    ASSERT_FALSE(kbd_quit_requested()) << "the script ran out of keys";
  }
  void finish() {
    EXPECT_EQ(card_finish(), 0);
    running_ = false;
  }
  void restart() {
    finish();
    scr_test_reset();
    vid_memory_select();
    start();
  }
  // The cards of the set in key order, read after the program has ended.
  std::vector<CardRecord> stored() {
    std::vector<CardRecord> cards;
    EXPECT_EQ(isam_open("ORVANE.DDL"), 0);
    CardRecord r;
    int16_t rc = isam_read_first(CARD_INDEX, &r);
    while (rc == 0) {
      cards.push_back(r);
      rc = isam_read_next(CARD_INDEX, &r);
    }
    EXPECT_EQ(rc, ERR_NOT_FOUND) << "reading the set stopped with " << rc;
    EXPECT_EQ(isam_close(), 0);
    return cards;
  }
  // Bob Adams, Ann Lee (twice), Zed Young; then a fresh start.
  void four_cards() {
    start();
    Keys k;
    k << add_card("bob", "adams", "A") << add_card("ann", "lee", "First")
      << add_card("ann", "lee", "Second") << add_card("zed", "young", "Y");
    run(k);
    restart();
  }
  std::string shown_first() { return trimmed(text_at(1, 9, 19).c_str(), 19); }
  std::string shown_company() { return trimmed(text_at(3, 9, 19).c_str(), 19); }
  std::string message() { return text_at(13, 32, 23); }

  CardSetDir sets_;
  std::string set_;
  char old_dir_[4096] = {};
  bool running_ = false;
};

// Runs fn in a second process with the set opened afresh, as another user's
// program; true when it opened, fn succeeded and the set closed cleanly.
template <class Fn>
bool in_other_program(Fn fn) {
  ChildRun r = ts_wait_child(ts_start_child([&] {
    isam_close();  // the handles inherited from this program
    bool ok = isam_open(CARD_PARAM_FILE) == 0 && fn();
    ok = isam_close() == 0 && ok;
    return ok ? 0 : 1;
  }));
  return r.status == 0;
}

// Another user's program that reads the first `cards` cards with locking on
// and holds their locks until released (or destroyed).
class LockHolder {
 public:
  // False when the holder could not read and lock its cards; mode is the
  // locking it reads them with (a writer's, or a reader's shared locks).
  bool hold(int cards, int16_t mode = 2) {
    if (pipe(locked_) != 0 || pipe(release_) != 0) return false;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      isam_close();  // whatever this program had open
      CardRecord r;
      bool ok = isam_open(CARD_PARAM_FILE) == 0 && isam_lock(mode) == 0 &&
                isam_read_first(CARD_INDEX, &r) == 0;
      for (int i = 1; ok && i < cards; ++i) ok = isam_read_next(CARD_INDEX, &r) == 0;
      // Kept while its user would work on them: the reads' locks are placed.
      ok = ok && isam_lock(ISAM_LOCK_HOLD) == 0;
      char c = ok ? 'y' : 'n';
      (void)!write(locked_[1], &c, 1);
      (void)!read(release_[0], &c, 1);
      _exit(0);
    }
    char c = 0;
    return read(locked_[0], &c, 1) == 1 && c == 'y';
  }
  // True when the holder ended normally.
  bool release() {
    if (pid_ <= 0) return false;
    char c = 'x';
    (void)!write(release_[1], &c, 1);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status);
  }
  ~LockHolder() { release(); }

 private:
  int locked_[2] = {-1, -1}, release_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// A card as the program's own forms leave it, every other field blank.
struct CardSpec {
  const char* first;
  const char* last;
  const char* company;
  const char* city;
  const char* email;
  uint16_t number;
};

inline void put_text(char* field, std::size_t width, const char* text) {
  std::memset(field, ' ', width - 1);
  std::memcpy(field, text, std::min(std::strlen(text), width - 1));
  field[width - 1] = '\0';
}

inline CardRecord make_card(const CardSpec& c) {
  card_clear();
  card_screen.card_number = c.number;
  card_to_record();
  CardRecord r = card_record;
  put_text(r.first_name, sizeof r.first_name, c.first);
  put_text(r.last_name, sizeof r.last_name, c.last);
  put_text(r.company, sizeof r.company, c.company);
  put_text(r.city, sizeof r.city, c.city ? c.city : "");
  put_text(r.email, sizeof r.email, c.email ? c.email : "");
  return r;
}

// Stores cards in the current process before the program starts.
inline void store_cards(const std::vector<CardSpec>& cards) {
  ASSERT_EQ(isam_open(CARD_PARAM_FILE), 0);
  for (const CardSpec& c : cards) {
    CardRecord r = make_card(c);
    ASSERT_EQ(isam_add_record(CARD_DATA_FILE, &r), 0) << c.last;
  }
  ASSERT_EQ(isam_close(), 0);
}

// Another program deletes the card with these names and number.
inline bool delete_elsewhere(const CardSpec& c) {
  return in_other_program([&] {
    CardRecord r = make_card(c);
    char key[CARD_KEY_LENGTH];
    card_key_of(r, key);
    return isam_lock(ISAM_LOCK_ON_CHECKED) == 0 && isam_read_eq(CARD_INDEX, key, &r) == 0 &&
           isam_delete_record(CARD_DATA_FILE) == 0 && isam_lock(ISAM_LOCK_OFF) == 0;
  });
}

// Another program reads the card with these names and number, lets change
// edit it and rewrites it (a change of names moves it to its new key).
template <class Change>
bool change_elsewhere(const CardSpec& c, Change change) {
  return in_other_program([&] {
    CardRecord r = make_card(c);
    char key[CARD_KEY_LENGTH];
    card_key_of(r, key);
    if (isam_lock(ISAM_LOCK_ON_CHECKED) != 0 || isam_read_eq(CARD_INDEX, key, &r) != 0)
      return false;
    change(&r);
    return isam_rewrite_record(CARD_DATA_FILE, &r) == 0 && isam_lock(ISAM_LOCK_OFF) == 0;
  });
}

// Another program adds a card.
inline bool add_elsewhere(const CardSpec& c) {
  return in_other_program([&] {
    CardRecord r = make_card(c);
    return isam_lock(ISAM_LOCK_ON_CHECKED) == 0 && isam_add_record(CARD_DATA_FILE, &r) == 0 &&
           isam_lock(ISAM_LOCK_OFF) == 0;
  });
}

}  // namespace card_test
