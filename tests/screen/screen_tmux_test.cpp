// The terminal display under tmux: what a real terminal shows of every box
// style, colour scheme and character, the keys it sends as PC key codes, the
// move key, 80 x 24, SIGTERM and Ctrl-C, the terminal error, and the terminal
// restored.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "screen.h"
#include "test_support.h"
#include "test_tmux.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Drops the trailing blanks that capture-pane may or may not keep.
std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string repeat(const std::function<std::string(int)>& piece, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += piece(i);
  return s;
}

// The ANSI foreground and background of each character of a line captured
// with its escape sequences; the terminal's default counts as white on black.
// Bold counts as bright. The attributes run on from one line to the next.
std::vector<std::vector<std::pair<int, int>>> colours_of(const std::string& text) {
  std::vector<std::vector<std::pair<int, int>>> lines(1);
  int fg = 7, bg = 0;
  bool bold = false;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\n') {
      lines.emplace_back();
      i++;
      continue;
    }
    if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end = text.find('m', i);
      if (end == std::string::npos) break;
      std::vector<int> params;
      std::stringstream ss(text.substr(i + 2, end - i - 2));
      for (std::string p; std::getline(ss, p, ';');)
        params.push_back(p.empty() ? 0 : std::atoi(p.c_str()));
      if (params.empty()) params.push_back(0);
      for (size_t k = 0; k < params.size(); k++) {
        int v = params[k];
        if (v == 0)
          fg = 7, bg = 0, bold = false;
        else if (v == 1)
          bold = true;
        else if (v == 22)
          bold = false;
        else if (v >= 30 && v <= 37)
          fg = v - 30;
        else if (v >= 90 && v <= 97)
          fg = v - 90 + 8;
        else if (v >= 40 && v <= 47)
          bg = v - 40;
        else if (v == 39)
          fg = 7;
        else if (v == 49)
          bg = 0;
        else if ((v == 38 || v == 48) && k + 2 < params.size() && params[k + 1] == 5) {
          (v == 38 ? fg : bg) = params[k + 2];
          k += 2;
        }
      }
      i = end + 1;
      continue;
    }
    unsigned char b = static_cast<unsigned char>(text[i]);
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    lines.back().push_back({fg < 8 && bold ? fg + 8 : fg, bg});
    i += len;
  }
  return lines;
}

class TmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxServer::installed()) GTEST_SKIP() << "tmux is not installed";
    dir_ = tmp_.path;
    ASSERT_FALSE(dir_.empty());
  }

  // Starts the demo in a new session of the given size; the pane stays
  // after it ends so that the restored screen can be read.
  void start(const std::string& session, int rows, const std::string& args,
             const std::string& env = "", const std::vector<std::string>& options = {}) {
    session_ = session;
    std::string base = dir_ + "/" + session;
    std::ofstream script(base + ".sh");
    script << "stty -g > " << ts_shell_quote(base + ".before") << "\n"
           << env << " " << ts_shell_quote(SCREEN_DEMO) << " " << ts_shell_quote(base + ".log")
           << " " << args << "\n"
           << "echo $? > " << ts_shell_quote(base + ".rc") << "\n"
           << "stty -g > " << ts_shell_quote(base + ".after") << "\n"
           << "exec sleep infinity\n";
    script.close();
    ASSERT_TRUE(tmux_.start(session, 80, rows, "sh " + ts_shell_quote(base + ".sh"), options));
  }

  ::testing::AssertionResult keys(const std::vector<std::string>& names) {
    return tmux_.keys(session_, names);
  }

  std::vector<std::string> capture() { return tmux_.rows(session_); }

  std::string file(const std::string& suffix) {
    return ts_read_file(dir_ + "/" + session_ + suffix);
  }

  ::testing::AssertionResult wait_shows(const std::string& text) {
    return tmux_.wait_shows(session_, text);
  }

  bool screen_shows(const std::string& text) { return tmux_.shows(session_, text); }

  int logged_keys() { return static_cast<int>(lines_of(file(".log")).size()) - 1; }

  void expect_restored() {
    ASSERT_TRUE(ts_wait_until("the demo in " + session_ + " to end",
                              [&] { return !file(".after").empty(); }));
    EXPECT_EQ(file(".before"), file(".after")) << "terminal modes not restored";
  }

  // The colour of the text in each scheme's window on screen row 2: PC
  // colours as the terminal's, the bright eight as bright or bold.
  void expect_scheme_colours(const int (&text_attr)[10]) {
    const int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    std::vector<std::vector<std::pair<int, int>>> lines = colours_of(tmux_.screen(session_, true));
    ASSERT_GE(lines.size(), 3u);
    const std::vector<std::pair<int, int>>& colours = lines[2];
    ASSERT_GE(colours.size(), 80u);
    for (int scheme = 0; scheme < 10; scheme++) {
      int a = text_attr[scheme];
      std::pair<int, int> want{ansi[a & 7] + (a & 8), ansi[(a >> 4) & 7]};
      EXPECT_EQ(colours[scheme * 8 + 1], want) << "scheme " << scheme;
    }
  }

  TempDir tmp_{"screen-tmux"};
  TmuxServer tmux_;
  std::string dir_, session_;
};

const int kTextColour[10] = {0x0A, 0x1E, 0x74, 0x0B, 0x0A, 0x0E, 0x0F, 0x1F, 0x2F, 0x76};
const int kMonoText[10] = {0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07};

const char* const kDigits[10] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};

TEST_F(TmuxTest, DrawsEveryStyleSchemeAndCharacterAndReadsKeys) {
  start("full", 25, "");
  ASSERT_TRUE(wait_shows("ready"));
  std::vector<std::string> rows = capture();
  ASSERT_GE(rows.size(), 15u);

  struct Style {
    const char *tl, *h, *tr, *v, *bl, *br;
  } styles[3] = {{"╔", "═", "╗", "║", "╚", "╝"},
                 {"┌", "─", "┐", "│", "└", "┘"},
                 {"╒", "═", "╕", "│", "╘", "╛"}};
  for (int s = 0; s < 3; s++) {
    const Style& st = styles[s];
    std::string h3 = std::string(st.h) + st.h + st.h, h6 = h3 + h3;
    EXPECT_EQ(
        rows[1 + 3 * s],
        repeat([&](int i) { return st.tl + std::string(st.h) + "S" + kDigits[i] + h3 + st.tr; },
               10))
        << "style " << s;
    EXPECT_EQ(rows[2 + 3 * s], repeat([&](int) { return std::string(st.v) + "abcdef" + st.v; }, 10))
        << "style " << s;
    EXPECT_EQ(rows[3 + 3 * s], repeat([&](int) { return st.bl + h6 + st.br; }, 10))
        << "style " << s;
  }

  expect_scheme_colours(kTextColour);

  // The 256 codes, 64 to a row from row 11.
  std::string all = rows[11] + rows[12] + rows[13] + rtrim(rows[14]);
  struct {
    int code;
    const char* shown;
  } samples[] = {{1, "☺"},   {3, "♥"},   {7, "•"},   {13, "♪"},  {24, "↑"},  {65, "A"},  {126, "~"},
                 {127, "⌂"}, {128, "Ç"}, {130, "é"}, {155, "¢"}, {158, "₧"}, {176, "░"}, {179, "│"},
                 {186, "║"}, {201, "╔"}, {206, "╬"}, {219, "█"}, {224, "α"}, {225, "ß"}, {227, "π"},
                 {236, "∞"}, {241, "±"}, {251, "√"}, {253, "²"}, {254, "■"}};
  // Walk the captured text one character at a time to find each code's cell.
  std::vector<std::string> cells;
  for (size_t i = 0; i < all.size();) {
    size_t len = 1;
    unsigned char b = static_cast<unsigned char>(all[i]);
    if (b >= 0xF0)
      len = 4;
    else if (b >= 0xE0)
      len = 3;
    else if (b >= 0xC0)
      len = 2;
    cells.push_back(all.substr(i, len));
    i += len;
  }
  ASSERT_GE(cells.size(), 255u);
  EXPECT_EQ(cells[0], " ");
  for (const auto& s : samples) EXPECT_EQ(cells[s.code], s.shown) << "code " << s.code;
  for (int c = 32; c < 127; c++)
    EXPECT_EQ(cells[c], std::string(1, static_cast<char>(c))) << "code " << c;

  // F2 moves the window: its keys reach the program as no code.
  ASSERT_TRUE(keys({"F2"}));
  ASSERT_TRUE(wait_shows("Use Arrows to Move Window"));
  ASSERT_TRUE(keys({"Down", "Enter"}));
  ASSERT_TRUE(ts_wait_until("the end of the window move", [&] {
    std::string now = tmux_.screen(session_);
    return !now.empty() && now.find("Use Arrows") == std::string::npos;
  }));

  // Keys as tmux names them, and the codes the program must read.
  struct {
    const char* name;
    int code;
  } codes[] = {{"F1", 315},
               {"F3", 317},
               {"F4", 318},
               {"F5", 319},
               {"F6", 320},
               {"F7", 321},
               {"F8", 322},
               {"F9", 323},
               {"F10", 324},
               {"Up", 328},
               {"Down", 336},
               {"Left", 331},
               {"Right", 333},
               {"Home", 327},
               {"End", 335},
               {"PPage", 329},
               {"NPage", 337},
               {"IC", 338},
               {"DC", 339},
               {"BSpace", 8},
               {"Escape", 27},
               {"Enter", 13},
               {"a", 'a'},
               // Typed UTF-8 as code page characters; one the page lacks still reaches the program.
               {"é", 130},
               {"ß", 225},
               {"Ω", 234},
               {"€", KC_UNMAPPED_CHAR}};
  std::vector<int> want;
  for (const auto& k : codes) {
    int before = logged_keys();
    ASSERT_TRUE(keys({k.name}));
    want.push_back(k.code);
    ASSERT_TRUE(ts_wait_until(std::string("the code of ") + k.name + " in the log",
                              [&] { return logged_keys() > before; }));
  }
  // Ctrl-C is no key the program reads: it ends the key wait like SIGTERM.
  ASSERT_TRUE(keys({"C-c"}));
  expect_restored();
  EXPECT_EQ(file(".rc"), "0\n");
  std::vector<std::string> log = lines_of(file(".log"));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "quit");
  std::vector<int> got;
  for (size_t i = 1; i + 1 < log.size(); i++) got.push_back(std::atoi(log[i].c_str()));
  EXPECT_EQ(got, want);
}

TEST_F(TmuxTest, EightyByTwentyFourDropsRowZeroAndMoveKeyMovesTheWindow) {
  start("small", 24, "");
  ASSERT_TRUE(wait_shows("ready"));
  std::vector<std::string> rows = capture();
  ASSERT_GE(rows.size(), 23u);
  EXPECT_EQ(rows[0].rfind("╔═S0", 0), 0u) << rows[0];       // screen row 1 on top
  EXPECT_NE(rows[15].find("[ keys ]"), std::string::npos);  // screen row 16
  ASSERT_TRUE(keys({"F2"}));
  ASSERT_TRUE(wait_shows("Use Arrows to Move Window"));
  ASSERT_TRUE(keys({"Up", "Enter"}));
  ASSERT_TRUE(ts_wait_until("the keys window on row 14", [&] {
    std::vector<std::string> now = capture();
    return now.size() > 14 && now[14].find("[ keys ]") != std::string::npos;
  }));
  EXPECT_FALSE(screen_shows("Use Arrows"));

  // SIGTERM is answered at the key wait: a clean end, terminal restored.
  int pid = std::atoi(file(".log").substr(4).c_str());
  ASSERT_GT(pid, 0);
  kill(pid, SIGTERM);
  expect_restored();
  EXPECT_EQ(file(".rc"), "0\n");
  EXPECT_NE(file(".log").find("quit"), std::string::npos);
}

TEST_F(TmuxTest, TooSmallShowsANoticeUntilResized) {
  start("tiny", 20, "");
  ASSERT_TRUE(wait_shows("at least 80 x 24"));
  EXPECT_FALSE(screen_shows("abcdef"));
  ASSERT_TRUE(tmux_.command({"resize-window", "-t", "tiny", "-x", "80", "-y", "25"}));
  ASSERT_TRUE(wait_shows("ready"));
  std::vector<std::string> rows = capture();
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[2].rfind("║abcdef║", 0), 0u) << rows[2];
  EXPECT_FALSE(screen_shows("at least 80 x 24"));
  EXPECT_TRUE(keys({"Q"}));
  expect_restored();
}

TEST_F(TmuxTest, EightColoursShowBrightAsBold) {
  start("eight", 25, "", "TERM=screen");
  ASSERT_TRUE(wait_shows("ready"));
  expect_scheme_colours(kTextColour);
  EXPECT_TRUE(keys({"Q"}));
  expect_restored();
}

TEST_F(TmuxTest, WithoutColoursTheMonochromeSchemesApply) {
  start("mono", 25, "", "TERM=vt100");
  ASSERT_TRUE(wait_shows("ready"));
  expect_scheme_colours(kMonoText);
  EXPECT_TRUE(keys({"Q"}));
  expect_restored();
}

TEST_F(TmuxTest, WithoutUtf8TheNearestAsciiIsShown) {
  start("ascii", 25, "", "LC_ALL=C");
  ASSERT_TRUE(wait_shows("ready"));
  std::vector<std::string> rows = capture();
  ASSERT_GE(rows.size(), 15u);
  EXPECT_EQ(rows[11].substr(32, 32), " !\"#$%&'()*+,-./0123456789:;<=>?");
  EXPECT_EQ(rows[13].substr(0, 16), "CueaaaaceeeiiiAA");  // 128-143
  EXPECT_EQ(rows[2].substr(1, 6), "abcdef");
  EXPECT_TRUE(keys({"Q"}));
  expect_restored();
}

TEST_F(TmuxTest, TerminalErrorStandsOnTheRestoredScreen) {
  start("error", 25, "error");
  expect_restored();
  EXPECT_EQ(file(".rc"), "1\n");
  ASSERT_TRUE(wait_shows("TERMINAL ERROR: demo failure"));
  EXPECT_FALSE(screen_shows("abcdef"));  // the program's screen is gone
}

// The screen is drawn once more at every way out, so a terminal without an
// alternate screen keeps the program's last picture above the message.
TEST_F(TmuxTest, WithoutAnAlternateScreenTheLastPictureStays) {
  start("noalt", 25, "error", "", {"set-option -gw alternate-screen off"});
  expect_restored();
  ASSERT_TRUE(wait_shows("TERMINAL ERROR: demo failure"));
  EXPECT_TRUE(screen_shows("abcdef"));
}

}  // namespace
