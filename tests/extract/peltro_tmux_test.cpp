// The `peltro` executable end to end in a real terminal under tmux: an export
// in each layout, compared byte for byte, and the terminal given back as it was.
#include <chrono>
#include <thread>

#include "export_fixture.h"

namespace export_test {
namespace {

bool have_tmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

// A tmux server of our own (private socket) running one pane of 80 x 24,
// the size most terminals start with.
class Tmux {
 public:
  Tmux() : socket_("peltro-e2e-" + std::to_string(getpid())) {}
  ~Tmux() { tmux("kill-server"); }

  int tmux(const std::string& args) {
    std::string cmd = "tmux -L " + socket_ + " " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }
  int start(const std::string& command) {
    return tmux("-f /dev/null new-session -d -x 80 -y 24 -s e2e " + quote(command));
  }
  void keys(const std::string& names) { tmux("send-keys -t e2e " + names); }
  std::string screen() {
    std::string cmd = "tmux -L " + socket_ + " capture-pane -p -t e2e 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  }
  static std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }

 private:
  std::string socket_;
};

// Polls until done() holds or about ten seconds have passed.
template <typename F>
bool wait_for(F done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// tmux key names that type an output name and end the entry with Enter.
std::string name_keys(const std::string& base, const std::string& ext) {
  std::string keys;
  for (char c : base) keys += std::string(" ") + c;
  for (size_t i = base.size(); i < 8; ++i) keys += " Right";
  for (char c : ext) keys += std::string(" ") + c;
  return keys + " Enter";
}

class PeltroTmuxTest : public CardSetTest {
 protected:
  // Starts peltro in the set's directory, between two readings of the
  // terminal settings, and waits for the request panel.
  void start_peltro() {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    std::string peltro = build_dir() + "/peltro";
    if (access(peltro.c_str(), X_OK) != 0) GTEST_SKIP() << "peltro is not built";
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, tmux_.start("cd " + Tmux::quote(cwd) + " && stty -g > before; " + peltro +
                             " 2> err; echo $? > rc; stty -g > after"));
    ASSERT_TRUE(wait_for([&] { return shows("Any key to continue"); })) << tmux_.screen();
    tmux_.keys("Space");
    ASSERT_TRUE(wait_for([&] { return shows("(Depress F1 for Help)"); })) << tmux_.screen();
  }

  bool shows(const char* text) { return tmux_.screen().find(text) != std::string::npos; }

  // Waits for the end of peltro; its exit status, as the shell printed it.
  std::string exit_status() {
    EXPECT_TRUE(wait_for([&] { return file_exists("after"); }));
    return ts_read_file("rc");
  }

  Tmux tmux_;
};

TEST_F(PeltroTmuxTest, ExportsEachLayoutAndRestoresTheTerminal) {
  std::vector<CardRecord> cards = {
      make_card("MILLER", "ROSA", 1001),
      make_card("MILLS", "ROBERT", 1002),
      make_card("ABBOT", "KIM", 1003),
      make_card("MILLER", "ROSALIND", 2),
  };
  std::memcpy(cards[2].company, "Commas, and \"quotes\"", 19);
  add_cards(cards);
  // Key order: ABBO KIM , then MILL ROBE before MILL ROSA, and the two
  // MILL ROSA by card number, low byte first (2 = 02 00 before 1001 = E9 03).
  std::vector<CardRecord> in_order = {cards[2], cards[1], cards[3], cards[0]};

  start_peltro();
  if (IsSkipped() || HasFatalFailure()) return;

  struct Case {
    const char* key;
    int layout;
    const char* base;
    const char* ext;
    const char* file;
  };
  const Case cases[] = {
      {"F3", XTR_ASCII, "ascii", "txt", "ASCII.TXT"},
      {"c", XTR_COMMA, "comma", "csv", "COMMA.CSV"},
      {"M", XTR_MAIL, "labels", "", "LABELS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    tmux_.keys(std::string(c.key) + name_keys(c.base, c.ext));
    std::string expected = expected_export(c.layout, in_order);
    EXPECT_TRUE(wait_for([&] {
      return ts_read_file(c.file) == expected && shows("Request completed...");
    })) << tmux_.screen();
  }

  tmux_.keys("F10");
  EXPECT_EQ("0\n", exit_status());
  EXPECT_EQ(ts_read_file("before"), ts_read_file("after"));
}

TEST_F(PeltroTmuxTest, EndingAtOnceGivesTheTerminalBackToo) {
  add_cards({make_card("ONE", "CARD", 1)});
  start_peltro();
  if (IsSkipped() || HasFatalFailure()) return;
  // A blank name: no file can be made of it.
  tmux_.keys("F4" + name_keys("", ""));
  EXPECT_EQ("2\n", exit_status());
  EXPECT_EQ(ts_read_file("before"), ts_read_file("after"));
  EXPECT_EQ("peltro: the output file name is blank; nothing written\n", ts_read_file("err"));
}

// Ctrl-C, which raw mode delivers as a key, leaves as F10 does.
TEST_F(PeltroTmuxTest, CtrlCLeavesAndRestoresTheTerminal) {
  add_cards({make_card("ONE", "CARD", 1)});
  start_peltro();
  if (IsSkipped() || HasFatalFailure()) return;
  tmux_.keys("C-c");
  EXPECT_EQ("0\n", exit_status());
  EXPECT_EQ(ts_read_file("before"), ts_read_file("after"));
}

}  // namespace
}  // namespace export_test
