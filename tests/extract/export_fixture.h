// Fixture of the export tests: a fresh card file set made by `cardset init`
// in a directory of its own (the current directory while a test runs),
// filled through the record operations, and cards in the card program's form.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "extract.h"
#include "isam.h"
#include "test_support.h"

namespace export_test {

inline std::string build_dir() {
  const char* dir = std::getenv("ORVANE_BUILD_DIR");
  return dir ? dir : ".";
}

// A text field blank-filled to width - 1 and terminated.
template <size_t N>
void set_text(char (&field)[N], const std::string& text) {
  std::memset(field, ' ', N - 1);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
  field[N - 1] = '\0';
}

// A card as the card program writes it; the other fields are derived from
// the name so that every card's output differs.
inline CardRecord make_card(const std::string& last, const std::string& first, uint16_t number) {
  CardRecord c;
  std::memset(&c, 0, sizeof c);
  set_text(c.last_name, last);
  set_text(c.first_name, first);
  c.card_number = number;
  set_text(c.date_stamp, "12/22/26");
  set_text(c.time_stamp, "13:45:0" + std::to_string(number % 10));
  c.card_type = 'D';
  set_text(c.list_1, "L" + std::to_string(number));
  set_text(c.list_2, "");
  set_text(c.company, first + " & Co");
  set_text(c.street_1, std::to_string(number) + " Main St");
  set_text(c.street_2, "");
  set_text(c.city, "Town of " + last.substr(0, 4));
  set_text(c.province, "ON");
  set_text(c.postal_code, "K1A0B1");
  set_text(c.number_1, "(613)-555-0" + std::to_string(100 + number % 900));
  set_text(c.notes_1, "note for " + first);
  set_text(c.notes_2, "");
  set_text(c.street_3, "");
  set_text(c.number_2, "(   )-   -    ");
  set_text(c.email, "");
  return c;
}

// The bytes an export of these cards (already in key order) must give.
inline std::string expected_export(int layout, const std::vector<CardRecord>& cards) {
  std::string text;
  char buf[XTR_MAX_CARD_SIZE];
  for (const CardRecord& c : cards) text.append(buf, xtr_format_card(layout, c, buf));
  return text + "\r\n";
}

inline bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A card file set in a temporary directory, which is the current directory
// for the fixture's lifetime.
class CardSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string cardset = build_dir() + "/cardset";
    if (access(cardset.c_str(), X_OK) != 0) GTEST_SKIP() << "cardset is not built";
    ASSERT_FALSE(dir_.empty());
    ChildRun made = ts_run_program({cardset, "init", dir_ + "/set"});
    ASSERT_EQ(0, made.status) << made.output;
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    old_cwd_ = cwd;
    ASSERT_EQ(0, chdir((dir_ + "/set").c_str()));
  }

  void TearDown() override {
    isam_lock(ISAM_LOCK_OFF);  // as a new program starts: locking off, whatever a failed read left
    if (!old_cwd_.empty()) {
      EXPECT_EQ(0, chdir(old_cwd_.c_str()));
    }
  }

  // Adds the cards through the record operations, with the set opened and
  // closed around them.
  void add_cards(const std::vector<CardRecord>& cards) {
    ASSERT_EQ(0, isam_open(CARD_PARAM_FILE)) << "isam_error " << isam_error;
    for (const CardRecord& c : cards) {
      EXPECT_EQ(0, isam_add_record(CARD_DATA_FILE, &c))
          << "isam_error " << isam_error << " for " << c.last_name;
    }
    ASSERT_EQ(0, isam_close());
  }

  TempDir tmp_{"orvane-export"};
  std::string dir_ = tmp_.path;
  std::string old_cwd_;
};

}  // namespace export_test
