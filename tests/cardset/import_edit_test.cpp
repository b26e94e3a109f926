// Imported cards edit like typed ones: for random cards imported with
// `cardset import`, the card program's Update left with Esc (run in-process
// on the memory display) writes back exactly the bytes that were stored,
// the two stamps aside.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include "card_text.h"
#include "cardfile.h"
#include "isam.h"
#include "screen.h"
#include "set_fixture.h"

namespace {

std::vector<CardRecord> stored_cards(const std::string& param) {
  std::vector<CardRecord> cards;
  EXPECT_EQ(isam_open(param.c_str()), 0);
  CardRecord r;
  for (int16_t rc = isam_read_first(CARD_INDEX, &r); rc == 0; rc = isam_read_next(CARD_INDEX, &r))
    cards.push_back(r);
  EXPECT_EQ(isam_close(), 0);
  return cards;
}

// The card without its stamps, which every Update takes afresh.
std::string without_stamps(const CardRecord& card) {
  std::string bytes(reinterpret_cast<const char*>(&card), sizeof card);
  bytes.replace(offsetof(CardRecord, date_stamp), 18, 18, '#');
  return bytes;
}

struct RandomCards {
  std::mt19937 rng{20261225};
  int below(int n) { return int(rng() % unsigned(n)); }
  char letter() { return char((below(2) ? 'a' : 'A') + below(26)); }
  // Printable ASCII, now and then a letter of the code page in UTF-8.
  std::string text(int max) {
    std::string s;
    for (int n = below(max + 1); n > 0; --n) {
      if (below(10) == 0)
        s += below(2) ? "\xC3\xA9" : "\xC3\xBC";
      else
        s.push_back(char(32 + below(95)));
    }
    return s;
  }
  std::string letters(int max) {
    std::string s;
    for (int n = below(max + 1); n > 0; --n) s.push_back(letter());
    return s;
  }
  std::string number() {
    switch (below(4)) {
      case 0:
        return "";
      case 1:
        return "(   )-   -    ";
      default:
        break;
    }
    const char* seps[] = {"", " ", "-", ".", ") ", "("};
    std::string s = below(2) ? "(" : "";
    for (int i = 0; i < 10; ++i) {
      if (i == 3 || i == 6) s += seps[below(6)];
      s.push_back(char('0' + below(10)));
    }
    return s;
  }
};

TEST(ImportedCards, UpdateLeftWithEscRewritesExactlyWhatWasStored) {
  TempDir tmp;
  std::string dir = tmp.path + "/set";
  ASSERT_EQ(run_cardset({"init", dir}).status, 0);

  // Each card's names start with their own four letters, which a search
  // types to bring it up.
  RandomCards r;
  const int count = stress_mode() ? 400 : 40;
  std::vector<std::pair<std::string, std::string>> prefixes;
  std::string csv;
  for (int f = 0; f < CARD_FIELD_COUNT; ++f)
    csv += (f ? "," : "") + std::string(card_fields[f].name);
  csv += "\r\n";
  for (int i = 0; i < count; ++i) {
    std::string first = {char('a' + i % 26), char('a' + i / 26 % 26), r.letter(), r.letter()};
    std::string last = {char('a' + i / 26 % 26), char('a' + i % 26), r.letter(), r.letter()};
    prefixes.emplace_back(first, last);
    std::string values[CARD_FIELD_COUNT] = {
        first + r.text(15), last + r.text(15), r.text(19),   r.text(19), r.text(19),
        r.text(19),         r.text(19),        r.letters(2), r.text(6),  r.number(),
        r.number(),         r.letters(8),      r.text(8),    "",         "",
        r.text(39),         r.text(39),        r.text(40)};
    for (int f = 0; f < CARD_FIELD_COUNT; ++f) {
      if (f) csv.push_back(',');
      csv_put_field(&csv, values[f]);
    }
    csv += "\r\n";
  }
  std::ofstream(tmp.path + "/cards.csv", std::ios::binary) << csv;
  ChildRun imported = run_cardset({"import", dir, tmp.path + "/cards.csv"});
  ASSERT_EQ(imported.status, 0) << imported.output;

  std::string param = dir + "/ORVANE.DDL";
  std::vector<CardRecord> before = stored_cards(param);
  ASSERT_EQ(before.size(), size_t(count));

  char old_dir[4096];
  ASSERT_NE(getcwd(old_dir, sizeof old_dir), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  for (const auto& [first, last] : prefixes) {
    SCOPED_TRACE(first + " " + last);
    scr_test_reset();
    vid_memory_select();
    std::memset(&card_screen, 0, sizeof card_screen);  // as at program start
    kbd_memory_feed({'x'});                            // leaves the help panel
    card_start();
    std::vector<int> keys{'S'};
    for (char c : first) keys.push_back(c);
    keys.push_back(KC_ENTER);
    for (char c : last) keys.push_back(c);
    keys.insert(keys.end(), {KC_ENTER, 'U', KC_ESC, KC_F10});
    kbd_memory_feed(keys);
    card_command_loop();
    EXPECT_EQ(kbd_memory_pending(), 0);
    EXPECT_EQ(std::string(card_screen.first_name, 4).substr(1), first.substr(1));
    // The message line of the card window (inner row 13, column 32).
    EXPECT_EQ(vid_memory_row_text(4 + 13).substr(11 + 32, 23), CARD_MSG_UPDATED);
    EXPECT_EQ(card_finish(), 0);
  }
  scr_test_reset();
  ASSERT_EQ(chdir(old_dir), 0);

  std::vector<CardRecord> after = stored_cards(param);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i)
    EXPECT_EQ(without_stamps(after[i]), without_stamps(before[i])) << "card " << i;
}

}  // namespace
