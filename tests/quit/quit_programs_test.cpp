// Ctrl-C in both programs, at every kind of key wait, on the memory display:
// the program ends with 0 and closes the set; a form it ends stores nothing
// and the export tool writes no file.
#include "card_set_fixture.h"
#include "cardfile.h"
#include "forms.h"
#include "isam.h"
#include "peltro.h"
#include "screen.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int CTRL_C = KC_CTRL_C;

std::vector<int> typed(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> keys;
  for (const std::vector<int>& p : parts) keys.insert(keys.end(), p.begin(), p.end());
  return keys;
}

std::vector<int> text(const char* s) { return std::vector<int>(s, s + std::strlen(s)); }

std::set<std::string> files_here() {
  std::set<std::string> names;
  if (DIR* d = opendir(".")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// Runs a program's main in a fresh card file set with these keys and F10,
// then check, in the set's folder, with the files that were there before.
template <typename Check>
void run_in_fresh_set(int (*program_main)(int, char**), const char* case_name,
                      std::vector<int> keys, Check check) {
  card_test::CardSetDir sets;
  std::string set = sets.make();
  if (set.empty()) GTEST_SKIP() << "cardset is not built";
  char old_dir[4096];
  ASSERT_NE(getcwd(old_dir, sizeof old_dir), nullptr);
  ASSERT_EQ(chdir(set.c_str()), 0);
  const std::set<std::string> before = files_here();
  scr_test_reset();
  vid_memory_select();
  form_main.count = 0;
  keys.push_back(KC_F10);
  kbd_memory_feed(keys);
  char name[] = "program";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(program_main(1, argv), 0) << case_name;
  EXPECT_GT(kbd_memory_pending(), 0) << case_name << ": the keyboard ran out before Ctrl-C";
  scr_test_reset();
  check(before);
  ASSERT_EQ(chdir(old_dir), 0);
}

std::string company_of(const CardRecord& r) {
  std::string s(r.company, strnlen(r.company, sizeof r.company));
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

// The companies of the stored cards in key order; the set must open, so the
// program closed it.
std::vector<std::string> stored() {
  std::vector<std::string> out;
  EXPECT_EQ(isam_open("ORVANE.DDL"), 0);
  CardRecord r;
  for (int16_t rc = isam_read_first(CARD_INDEX, &r); rc == 0; rc = isam_read_next(CARD_INDEX, &r))
    out.push_back(company_of(r));
  EXPECT_EQ(isam_close(), 0);
  return out;
}

// The help panel's key, then Ann Lee of "acme" added (Esc stores the card).
const std::vector<int> kAddAnn =
    typed({{'x', 'A'}, text("ann"), {KC_ENTER}, text("lee"), {KC_ENTER}, text("acme"), {KC_ESC}});

TEST(CtrlC, CardProgramStoresNothingHalfTyped) {
  struct Case {
    const char* name;
    std::vector<int> keys;  // Ctrl-C somewhere, then keys that would store if read
    std::vector<std::string> stored;
  };
  const Case cases[] = {
      {"at the help panel", {CTRL_C, 'A', 'a', KC_ESC}, {}},
      {"in the add form",
       typed({{'x', 'A'}, text("ann"), {KC_ENTER}, text("lee"), {CTRL_C, KC_ESC}}),
       {}},
      {"at the command loop", typed({kAddAnn, {CTRL_C, 'A', 'b', KC_ESC}}), {"Acme"}},
      {"in the update form", typed({kAddAnn, {'U'}, text("zeta"), {CTRL_C, KC_ESC}}), {"Acme"}},
      {"in the search form", typed({kAddAnn, {'S', 'b', CTRL_C, KC_ENTER, KC_ENTER}}), {"Acme"}},
      {"at the delete confirmation", typed({kAddAnn, {'D', CTRL_C, 'D'}}), {"Acme"}},
      {"in the window move",
       typed({kAddAnn, {KC_F2, KC_DOWN, CTRL_C, KC_ENTER, 'D', 'D'}}),
       {"Acme"}},
  };
  for (const Case& c : cases)
    run_in_fresh_set(card_main, c.name, c.keys, [&](const std::set<std::string>&) {
      EXPECT_EQ(stored(), c.stored) << c.name;
    });
}

TEST(CtrlC, ExportToolWritesNothing) {
  struct Case {
    const char* name;
    std::vector<int> keys;  // Ctrl-C somewhere, then keys that would export if read
  };
  const Case cases[] = {
      {"at the help panel", {CTRL_C, KC_F3, 'q', KC_ENTER}},
      {"at the menu", {' ', CTRL_C, KC_F3, 'q', KC_ENTER}},
      {"in the name entry", {' ', KC_F3, 'q', 'u', CTRL_C, KC_ENTER}},
      {"at the help panel called from the menu", {' ', KC_F1, CTRL_C, KC_F3, 'q', KC_ENTER}},
  };
  for (const Case& c : cases)
    run_in_fresh_set(xtr_main, c.name, c.keys, [&](const std::set<std::string>& before) {
      EXPECT_EQ(files_here(), before) << c.name;
    });
}

}  // namespace
