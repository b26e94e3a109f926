// Text from files and cards printed on a terminal: control characters and
// bytes that are not UTF-8 shown as \xHH, everything else as it is, in the
// messages of import, query, stats and check.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "isam.h"
#include "messages.h"
#include "set_fixture.h"

namespace {

TEST(PrintableText, ControlsAndBrokenUtf8AreEscapedTheRestKept) {
  const struct {
    std::string in, shown;
  } cases[] = {
      // ESC clearing the screen, OSC retitling the window, BEL, CR writing
      // over the line, DEL and NUL.
      {"a\x1b[2Jb", "a\\x1b[2Jb"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"ok\rforged", "ok\\x0dforged"},
      {"x\x7fy", "x\\x7fy"},
      {std::string("a\0b", 3), "a\\x00b"},
      // CSI as a C1 byte alone, and CSI and NEL as UTF-8 code points.
      {"\x9b[2J", "\\x9b[2J"},
      {"\xc2\x9b[2J \xc2\x85", "\\xc2\\x9b[2J \\xc2\\x85"},
      // Not UTF-8: an overlong ESC, a surrogate, a cut sequence, bytes never used.
      {"\xc0\x9b \xed\xa0\x80 \xe2\x82", "\\xc0\\x9b \\xed\\xa0\\x80 \\xe2\\x82"},
      {"\xff\xfe", "\\xff\\xfe"},
      // Kept: tab, line feed, letters of any script, a no-break space, and
      // text that looks like an escape.
      {"tab\tand\nline", "tab\tand\nline"},
      {"Zo\xc3\xab \xc3\x9cnal \xc2\xa0\xe2\x82\xac \xf0\x9f\x98\x80",
       "Zo\xc3\xab \xc3\x9cnal \xc2\xa0\xe2\x82\xac \xf0\x9f\x98\x80"},
      {"plain \\x1b text", "plain \\x1b text"},
  };
  for (const auto& c : cases) EXPECT_EQ(xtr_printable(c.in), c.shown) << c.shown;
}

// Output that holds nothing a terminal takes for a control (as the table
// above shows, printing it again changes nothing).
bool printable(const std::string& text) { return xtr_printable(text) == text; }

struct TerminalText : ::testing::Test {
  TempDir tmp;
  std::string dir = tmp.path + "/set";
  void SetUp() override { ASSERT_EQ(run_cardset({"init", dir}).status, 0); }
};

TEST(EngineCodeText, EveryCodeIsSaidInWordsBesideItsNumber) {
  isam_error_cause = 0;
  const struct {
    int code;
    std::string text;
  } cases[] = {
      // Codes the tools once printed as bare numbers.
      {ERR_BAD_FREE_CHAIN, "the chain of deleted records is damaged (isam error 31, file 2)"},
      {ERR_LOCK_TABLE_FULL, "more than 32 records are locked at once (isam error 113, file 2)"},
      {ERR_RECORD_CHANGED,
       "the record does not match its key (changed by another user, or damaged) "
       "(isam error 160, file 2)"},
      {9999, "an unknown engine code (isam error 9999, file 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(xtr_isam_text(c.code, 2), c.text);
}

TEST_F(TerminalText, ImportWarningsAndQueryShowNamesFromFilesEscaped) {
  const struct {
    const char* name;
    std::string text;
    const char* shown;
  } files[] = {
      {"in.csv",
       "First Name,Last Name,X\x1b]0;owned\x07,Y\x9b"
       "2J\vZ\x7f,W\xc2\x9b\r\nAnn,Lee,1,2,3\r\n",
       "columns skipped: \"X\\x1b]0;owned\\x07\", \"Y\\x9b2J\\x0bZ\\x7f\", \"W\\xc2\\x9b\""},
      {"in.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lee;Bo;;;\r\nX-\x1b[2J:1\r\nEND:VCARD\r\n",
       "properties skipped: X-\\x1b[2J"},
      {"in.ldif", "dn: cn=x\ncn: Cy Lee\nsn: Lee\nfoo\x1b[5m: 1\n\n",
       "attributes skipped: foo\\x1b[5m"},
      {"in\x1b[2J.csv", "First Name\nDee\n", "in\\x1b[2J.csv: 1 card added"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.shown);
    std::string path = tmp.path + "/" + f.name;
    ASSERT_TRUE(ts_write_file(path, f.text));
    ChildRun r = run_cardset({"import", dir, path});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(f.shown), std::string::npos) << r.output;
    EXPECT_TRUE(printable(r.output)) << r.output;
  }
  ChildRun r = run_cardset({"query", dir, "\x1b]0;x\x07"});
  EXPECT_NE(r.output.find("match \"\\x1b]0;x\\x07\""), std::string::npos) << r.output;
  EXPECT_TRUE(printable(r.output)) << r.output;
}

// File names from a parameter file, in what stats and check print.
TEST_F(TerminalText, StatsAndCheckShowFileNamesEscaped) {
  std::string other = tmp.path + "/other";
  ASSERT_EQ(0, mkdir(other.c_str(), 0777));
  std::string ddl = ts_read_file(dir + "/ORVANE.DDL");
  ddl.replace(ddl.find("CARDS.DAT"), 9, "C\x1b[31mS.DAT");
  ddl.replace(ddl.find("CARDS.IDX"), 9, "I\x1b]0;x\x07.IDX");
  ASSERT_TRUE(ts_write_file(other + "/ORVANE.DDL", ddl));
  ASSERT_EQ(run_cardset({"make", other + "/ORVANE.DDL"}).status, 0);
  ASSERT_TRUE(ts_write_file(tmp.path + "/one.csv", "First Name,Last Name\nAnn,Lee\n"));
  ASSERT_EQ(run_cardset({"import", other, tmp.path + "/one.csv"}).status, 0);

  ChildRun r = run_cardset({"stats", other});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("(data) C\\x1b[31mS.DAT:"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("(index) I\\x1b]0;x\\x07.IDX:"), std::string::npos) << r.output;
  EXPECT_TRUE(printable(r.output)) << r.output;

  // The card's last name no longer gives its key: check names the index.
  std::string data_file = other + "/C\x1b[31mS.DAT";
  std::string data = ts_read_file(data_file);
  data[342 + 2] = '#';
  ASSERT_TRUE(ts_write_file(data_file, data));
  r = run_cardset({"check", other});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("file 1 (I\\x1b]0;x\\x07.IDX): record 342"), std::string::npos)
      << r.output;
  EXPECT_TRUE(printable(r.output)) << r.output;
}

}  // namespace
