// Both programs in a real terminal too small for their screen (60 x 20): the
// notice asks for a bigger one, and Ctrl-C ends the program with 0 and the
// terminal modes as they were.
#include "card_set_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

class TooSmallTerminal : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    program_ = card_test::build_dir() + "/" + GetParam();
    if (access(program_.c_str(), X_OK) != 0) GTEST_SKIP() << GetParam() << " is not built";
    set_ = sets_.make();
    if (set_.empty()) GTEST_SKIP() << "cardset is not built";
    socket_ = std::string("orvane-quit-") + GetParam() + "-" + std::to_string(getpid());
  }
  void TearDown() override {
    if (!socket_.empty()) tmux("kill-server");
  }
  int tmux(const std::string& args) {
    return std::system(("env -u TMUX LC_ALL=C.UTF-8 tmux -L " + socket_ + " -f /dev/null " + args +
                        " >/dev/null 2>&1")
                           .c_str());
  }
  std::string screen() {
    std::string out;
    std::string cmd = "env -u TMUX LC_ALL=C.UTF-8 tmux -L " + socket_ + " capture-pane -p -t quit";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  }
  // Polls for at most ten seconds.
  template <typename F>
  bool wait_for(F done) {
    for (int i = 0; i < 500; i++) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  card_test::CardSetDir sets_;
  std::string program_, set_, socket_;
};

TEST_P(TooSmallTerminal, CtrlCEndsTheProgram) {
  // The pane stays after the program so that what it left can be read.
  std::ofstream script(set_ + "/run.sh");
  script << "cd '" << set_ << "'\nstty -g > before\n'" << program_
         << "'\necho $? > rc\nstty -g > after\nsleep 60\n";
  script.close();
  ASSERT_EQ(tmux("new-session -d -s quit -x 60 -y 20 'sh " + set_ + "/run.sh'"), 0);
  ASSERT_TRUE(wait_for([&] {
    return screen().find("Please make the terminal at least 80 x 24.") != std::string::npos;
  })) << screen();
  ASSERT_EQ(tmux("send-keys -t quit x Enter F10"), 0);  // ignored while the notice shows
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ts_read_file(set_ + "/rc"), "");
  ASSERT_EQ(tmux("send-keys -t quit C-c"), 0);
  ASSERT_TRUE(wait_for([&] { return !ts_read_file(set_ + "/after").empty(); })) << screen();
  EXPECT_EQ(ts_read_file(set_ + "/rc"), "0\n");
  EXPECT_EQ(ts_read_file(set_ + "/before"), ts_read_file(set_ + "/after"))
      << "terminal modes not restored";
  EXPECT_EQ(screen().find("Please make the terminal"), std::string::npos) << screen();
}

INSTANTIATE_TEST_SUITE_P(Programs, TooSmallTerminal, ::testing::Values("orvane", "peltro"));

}  // namespace
