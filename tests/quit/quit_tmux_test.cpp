// Both programs in a real terminal too small for their screen (60 x 20): the
// notice asks for a bigger one, and Ctrl-C ends the program with 0 and the
// terminal modes as they were.
#include "card_set_fixture.h"
#include "test_support.h"
#include "test_tmux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

class TooSmallTerminal : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!TmuxServer::installed()) GTEST_SKIP() << "tmux is not installed";
    program_ = card_test::build_dir() + "/" + GetParam();
    if (access(program_.c_str(), X_OK) != 0) GTEST_SKIP() << GetParam() << " is not built";
    set_ = sets_.make();
    if (set_.empty()) GTEST_SKIP() << "cardset is not built";
  }

  card_test::CardSetDir sets_;
  TmuxServer tmux_;
  std::string program_, set_;
};

TEST_P(TooSmallTerminal, CtrlCEndsTheProgram) {
  // The pane stays after the program so that what it left can be read.
  std::ofstream script(set_ + "/run.sh");
  script << "cd " << ts_shell_quote(set_) << "\nstty -g > before\n"
         << ts_shell_quote(program_) << "\necho $? > rc\nstty -g > after\nexec sleep infinity\n";
  script.close();
  ASSERT_TRUE(tmux_.start("quit", 60, 20, "sh " + ts_shell_quote(set_ + "/run.sh")));
  ASSERT_TRUE(tmux_.wait_shows("quit", "Please make the terminal at least 80 x 24."));
  ASSERT_TRUE(tmux_.keys("quit", {"x", "Enter", "F10"}));  // ignored while the notice shows
  // Time for the keys to be read: a program that took them would end by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ts_read_file(set_ + "/rc"), "");
  ASSERT_TRUE(tmux_.keys("quit", {"C-c"}));
  ASSERT_TRUE(ts_wait_until(
      "the program to end", [&] { return !ts_read_file(set_ + "/after").empty(); },
      [&] { return "the screen:\n" + tmux_.screen("quit"); }));
  EXPECT_EQ(ts_read_file(set_ + "/rc"), "0\n");
  EXPECT_EQ(ts_read_file(set_ + "/before"), ts_read_file(set_ + "/after"))
      << "terminal modes not restored";
  std::string left = tmux_.screen("quit");
  EXPECT_EQ(left.find("Please make the terminal"), std::string::npos) << left;
}

INSTANTIATE_TEST_SUITE_P(Programs, TooSmallTerminal, ::testing::Values("orvane", "peltro"));

}  // namespace
