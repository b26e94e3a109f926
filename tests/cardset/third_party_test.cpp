// Our exports read by programs people already have: a vCard library, a CSV
// reader, an LDIF reader and a vdir address book (whose own vCard export comes back in as
// the same cards). Skipped only when the bootstrap could not install them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "set_fixture.h"

namespace {

namespace fs = std::filesystem;

// The status is the command's exit code, or -1 when the pipe could not be opened or the command
// was ended by a signal, so a check against 0 catches these too.
struct Shell {
  int status;
  std::string output;  // standard output alone
};

// Standard error goes wherever the test's own goes unless the command says 2>&1. The callers use
// that to choose between output that is parsed as it stands and output that should carry messages
// as well.
Shell shell(const std::string& command) {
  Shell r{-1, ""};
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  // The pipe is read to its end before pclose waits for the command. Waiting first could hang, as
  // a command with more output than the pipe holds would block on writing.
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Empty lines are dropped, so the number of lines can stand for the number of records and l[0] can
// be read for every line returned. A carriage return at the end of a line stays.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// The Debian interpreter, where the Debian packages' modules are.
const char* const python = "/usr/bin/python3";

// The tests compare what other programs read with count, the number of cards in the set at dir.
// dir is built from tmp.path, so tmp has to be declared before it.
struct ThirdParty : ::testing::Test {
  TempDir tmp;
  std::string dir = tmp.path + "/set";
  size_t count = 0;
  // A failed ASSERT here ends the setup and gtest then leaves out the test body, so no test runs
  // against a half-filled set.
  void SetUp() override {
    ASSERT_EQ(run_cardset({"init", dir, "--demo"}).status, 0);
    for (const char* f : {"v4.vcf", "outlook.csv", "thunderbird.ldif"})
      ASSERT_EQ(run_cardset({"import", dir, fixture_path(f)}).status, 0);
    // Cards without names: their FN falls back to the company, then the address.
    std::ofstream(tmp.path + "/odd.csv") << "company,email\r\nLone Co,\r\n,only@mail.example\r\n";
    ASSERT_EQ(run_cardset({"import", dir, tmp.path + "/odd.csv"}).status, 0);
    ChildRun r = run_cardset({"export", dir, "--layout", "vcard"});
    ASSERT_EQ(r.status, 0) << r.output;
    // The expected number is taken from an export instead of being written down, so it follows the
    // demo cards and fixtures as they change. find starts at the match itself, so ++at is needed
    // to get past a card already counted.
    for (size_t at = 0; (at = r.output.find("BEGIN:VCARD\r\n", at)) != std::string::npos; ++at)
      ++count;
  }
  // The caller's options follow the common ones. A failed export is reported with EXPECT because
  // ASSERT can't be used in a function that returns a value; the path comes back even then, and
  // the reader's own checks fail next.
  std::string export_to(const std::string& name, std::vector<std::string> args) {
    std::string path = tmp.path + "/" + name;
    std::vector<std::string> all{"export", dir, "-o", path};
    all.insert(all.end(), args.begin(), args.end());
    ChildRun r = run_cardset(all);
    EXPECT_EQ(r.status, 0) << r.output;
    return path;
  }
};

TEST_F(ThirdParty, EveryExportParsesWithAVCardLibraryAndACsvReader) {
  if (shell(std::string(python) + " -c 'import vobject' 2>/dev/null").status != 0)
    GTEST_SKIP() << "python3-vobject is not installed";
  // The Python program stands in single quotes for the shell, so it may hold only double quotes
  // itself. The blank after the closing quote separates it from the file name added later. Each
  // card becomes one line "uid|name|mail", with nothing after the last bar when it has no mail
  // address.
  const std::string read_vcards = std::string(python) +
                                  " -c 'import sys, vobject\n"
                                  "for c in vobject.readComponents(open(sys.argv[1], "
                                  "encoding=\"utf-8\").read(), validate=True):\n"
                                  "    mail = c.email.value if hasattr(c, \"email\") else \"\"\n"
                                  "    print(c.uid.value + \"|\" + c.fn.value + \"|\" + mail)' ";
  for (const char* version : {"3.0", "4.0"}) {
    SCOPED_TRACE(version);
    std::string file = export_to("out.vcf", {"--layout", "vcard", "--vcard-version", version});
    Shell r = shell(read_vcards + file);
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> cards = lines_of(r.output);
    EXPECT_EQ(cards.size(), count);
    // A set keeps one copy of equal values, so reaching count below means that no two cards share
    // a UID.
    std::set<std::string> uids;
    for (const std::string& c : cards) {
      std::string uid = c.substr(0, c.find('|'));
      uids.insert(uid);
      // The two bars are adjacent when the name is empty: in "u||m" the first is at 1 and the last
      // at 2, so 1 + 1 equals 2 and the check fails. In "u|F|m" the last is at 3.
      EXPECT_NE(c.find('|') + 1, c.rfind('|')) << "empty FN: " << c;
    }
    EXPECT_EQ(uids.size(), count);
    EXPECT_NE(r.output.find("|Zo\xC3\xAB \xC5\x81ukasiewicz|zoe@example.com\n"), std::string::npos)
        << r.output;
    // The company stands in for the missing name, and the line ends after the bar because this
    // card has no address.
    EXPECT_NE(r.output.find("|Lone Co|\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("|only@mail.example|only@mail.example\n"), std::string::npos)
        << r.output;
  }

  // The CSV reader gets the file with newline="" so that it handles line ends itself, including
  // those inside quoted fields. It prints the number of rows first, then the addresses that are
  // not empty, one to a line.
  std::string csv = export_to("out.csv", {"--layout", "csv"});
  Shell r =
      shell(std::string(python) +
            " -c 'import csv, sys\n"
            "rows = list(csv.DictReader(open(sys.argv[1], newline=\"\", encoding=\"utf-8\")))\n"
            "print(len(rows))\n"
            "print(\"\\n\".join(r[\"email\"] for r in rows if r[\"email\"]))' " +
            csv);
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> out = lines_of(r.output);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], std::to_string(count));
  // The leading line feed ties the match to the start of a line. It works for the first address
  // too, since the row count is printed before it.
  EXPECT_NE(r.output.find("\ngus@example.se\n"), std::string::npos) << r.output;
}

TEST_F(ThirdParty, LdifExportParsesWithAnLdifReader) {
  if (shell(std::string(python) + " -c 'import ldif' 2>/dev/null").status != 0)
    GTEST_SKIP() << "python3-ldap is not installed";
  std::string file = export_to("out.ldif", {"--layout", "ldif"});
  // Strict parsing: every line checked, base64 decoded, entries counted.
  Shell r = shell(
      std::string(python) +
      " -c 'import sys, ldif\n"
      "p = ldif.LDIFRecordList(open(sys.argv[1], \"rb\"), process_url_schemes=[], max_entries=0)\n"
      "p.parse()\n"
      "for dn, e in p.all_records:\n"
      "    print(dn + \"|\" + e[\"cn\"][0].decode() + \"|\" + e.get(\"mail\", "
      "[b\"\"])[0].decode())' " +
      file + " 2>&1");
  // An entry without cn raises an error in the script and so gives a status other than 0. The
  // script's standard error is joined to its output, so the reason shows in the failure message.
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(lines_of(r.output).size(), count) << r.output;
  EXPECT_NE(r.output.find("|Gus M\xC3\xB6ller|gus@example.se\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("|only@mail.example|only@mail.example\n"), std::string::npos) << r.output;
}

TEST_F(ThirdParty, AVdirAddressBookListsEveryCardAndItsExportComesBack) {
  if (shell("command -v khard >/dev/null").status != 0) GTEST_SKIP() << "khard is not installed";
  std::string book = tmp.path + "/book";
  ChildRun r = run_cardset({"export", dir, "--layout", "vcard", "--dir", book});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(std::to_string(count) + " cards written"), std::string::npos) << r.output;
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(book)) files.insert(e.path().filename().string());
  // One file for each card: had two cards been given the same name, one would have replaced the
  // other and the number would fall short.
  EXPECT_EQ(files.size(), count);
  // The names stay the same from one export to the next.
  ASSERT_EQ(run_cardset({"export", dir, "--layout", "vcard", "--dir", book}).status, 0);
  std::set<std::string> again;
  for (const auto& e : fs::directory_iterator(book)) again.insert(e.path().filename().string());
  // Equal sets mean that the second export added no file under a new name and took none away.
  EXPECT_EQ(again, files);

  // vCard 4.0 in a folder of its own, listed as the second address book.
  std::string book4 = tmp.path + "/book4";
  ASSERT_EQ(
      run_cardset({"export", dir, "--layout", "vcard", "--vcard-version", "4.0", "--dir", book4})
          .status,
      0);
  std::string config = tmp.path + "/khard.conf";
  // The stream is a temporary, closed at the end of this statement, so the whole configuration is
  // on disk before khard starts.
  std::ofstream(config)
      << "[addressbooks]\n[[cards]]\npath = " << book << "\n[[cards4]]\npath = " << book4
      << "\n[general]\ndefault_action = list\neditor = true\nmerge_editor = true\n";
  std::string khard4 =
      "HOME=" + tmp.path + " khard -c " + config + " list -a cards4 --parsable 2>&1";
  Shell listed4 = shell(khard4);
  ASSERT_EQ(listed4.status, 0) << listed4.output;
  EXPECT_EQ(lines_of(listed4.output).size(), count) << listed4.output;
  // HOME points into the temporary directory for this command alone, which keeps khard away from
  // the home directory of whoever runs the tests.
  std::string khard = "HOME=" + tmp.path + " khard -c " + config;
  Shell listed = shell(khard + " list -a cards --parsable 2>&1");
  ASSERT_EQ(listed.status, 0) << listed.output;
  std::vector<std::string> rows = lines_of(listed.output);
  EXPECT_EQ(rows.size(), count) << listed.output;
  Shell mails = shell(khard + " email -a cards --parsable 2>&1");
  EXPECT_NE(mails.output.find("zoe@example.com\tZo\xC3\xAB \xC5\x81ukasiewicz"), std::string::npos)
      << mails.output;

  // khard's own vCard of every card, imported into a new set.
  std::set<std::string> uids;  // those of the files, which are named after the card's key
  for (const std::string& f : files) {
    std::string text = ts_read_file(book + "/" + f);
    // The line break before UID: ties the match to the start of a line. Adding 6, the length of
    // "\r\nUID:", moves to the first character of the value, which runs to the next line break.
    size_t at = text.find("\r\nUID:") + 6;
    uids.insert(text.substr(at, text.find("\r\n", at) - at));
  }
  std::string back;
  for (const std::string& row : rows) {
    std::string uid = row.substr(0, row.find('\t'));
    EXPECT_TRUE(uids.count(uid)) << uid;
    // Standard error is not joined here as it is for the lists: this output is collected as vCard
    // text, and a message among it would end up in the file to import.
    Shell shown = shell(khard + " show -a cards --format vcard 'uid:" + uid + "'");
    EXPECT_EQ(shown.status, 0) << uid;
    back += shown.output;
  }
  std::ofstream(tmp.path + "/back.vcf") << back;
  std::string copy = tmp.path + "/copy";
  // The set starts without cards, so the import must report count cards as added; a card lost or
  // merged on the way through khard would lower that number.
  ASSERT_EQ(run_cardset({"init", copy}).status, 0);
  r = run_cardset({"import", copy, tmp.path + "/back.vcf"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(std::to_string(count) + " cards added"), std::string::npos) << r.output;

  // The same cards, stamps aside: the first set already holds every one.
  r = run_cardset({"import", dir, tmp.path + "/back.vcf"});
  EXPECT_NE(
      r.output.find("0 cards added, 0 updated, " + std::to_string(count) + " already present"),
      std::string::npos)
      << r.output;
}

// Whole contacts: every fixture imported, exported, imported into a new set
// and exported again. The vCard library reads every property of the first
// export, and the same properties from the second; the vdir address book
// lists and shows the same contacts from both.
struct WholeContacts : ::testing::Test {
  TempDir tmp;
  // second is filled only from an export of first, so whatever the export or the import drops is
  // missing there and shows up when the two are compared.
  std::string first = tmp.path + "/first", second = tmp.path + "/second";
  void SetUp() override {
    ASSERT_EQ(run_cardset({"init", first}).status, 0);
    for (const char* f : {"outlook.csv", "google.csv", "thunderbird.csv", "thunderbird.ldif",
                          "apple-3.0.vcf", "android-2.1.vcf", "nextcloud-4.0.vcf", "abook.ldif",
                          "khard.vcf", "v4.vcf", "outlook-2.1.vcf"}) {
      ChildRun r = run_cardset({"import", first, fixture_path(f)});
      ASSERT_EQ(r.status, 0) << f << ": " << r.output;
    }
    ASSERT_EQ(
        run_cardset({"export", first, "--layout", "vcard", "-o", tmp.path + "/all.vcf"}).status, 0);
    ASSERT_EQ(run_cardset({"init", second}).status, 0);
    ChildRun r = run_cardset({"import", second, tmp.path + "/all.vcf"});
    ASSERT_EQ(r.status, 0) << r.output;
  }
};

TEST_F(WholeContacts, AVCardLibraryReadsEveryPropertyOfBothRoundsAlike) {
  if (shell(std::string(python) + " -c 'import vobject' 2>/dev/null").status != 0)
    GTEST_SKIP() << "python3-vobject is not installed";
  // Each property but the revision as "uid|name|parameters|value".
  const std::string read_properties =
      std::string(python) +
      " -c 'import sys, vobject\n"
      "for c in vobject.readComponents(open(sys.argv[1], encoding=\"utf-8\").read(), "
      "validate=True):\n"
      "    for name, lines in sorted(c.contents.items()):\n"
      "        for l in lines:\n"
      "            if name != \"rev\":\n"
      "                p = \";\".join(k + \"=\" + \",\".join(v) for k, v in "
      "sorted(l.params.items()))\n"
      "                v = l.value if isinstance(l.value, (str, bytes)) else str(l.value)\n"
      "                print(c.uid.value + \"|\" + name + \"|\" + p + \"|\" + repr(v))' ";
  for (const char* version : {"3.0", "4.0"}) {
    SCOPED_TRACE(version);
    std::string out[2];
    for (int round = 0; round < 2; ++round) {
      std::string file = tmp.path + "/round" + std::to_string(round) + ".vcf";
      ChildRun r = run_cardset({"export", round == 0 ? first : second, "--layout", "vcard",
                                "--vcard-version", version, "-o", file});
      ASSERT_EQ(r.status, 0) << r.output;
      // Names and parameters are sorted, so their order in the file makes no difference, while
      // repeated properties stay in file order. repr writes a line break inside a value as an
      // escape, which keeps each property on one line for the count below.
      Shell read = shell(read_properties + file);
      ASSERT_EQ(read.status, 0) << read.output;
      out[round] = read.output;
      // One property read for every content line written.
      size_t lines = 0;
      // A line that begins with a blank continues the one before it and is not counted, nor are
      // BEGIN, END and REV, which the script doesn't print. The condition adds 0 or 1: VERSION,
      // UID, a NOTE folded over two lines and REV make 3.
      for (const std::string& l : lines_of(ts_read_file(file)))
        lines += l[0] != ' ' && l.rfind("BEGIN:", 0) != 0 && l.rfind("END:", 0) != 0 &&
                 l.rfind("REV:", 0) != 0;
      EXPECT_EQ(lines_of(read.output).size(), lines);
    }
    EXPECT_EQ(out[1], out[0]);
    // Equal rounds alone would not reveal a property missing from both, so some known values are
    // looked for as well. Two bars in a row mean no parameters; the telephone number differs by
    // version because the 4.0 export marks it VALUE=text.
    for (const char* property :
         {"|nickname||'Kasia'\n", "|bday||'1985-06-15'\n",
          version[0] == '3' ? "|tel|TYPE=CELL|'+48601234567'\n"
                            : "|tel|TYPE=CELL;VALUE=text|'+48601234567'\n",
          "|x-android-custom||'vnd.android.cursor.item/relation;Piotr;1;;;;;;;;;;;;;'\n",
          "|impp||'xmpp:sandrine@chat.example'\n"})
      EXPECT_NE(out[0].find(property), std::string::npos) << property << out[0];
  }
}

TEST_F(WholeContacts, AVdirAddressBookShowsTheSameContactsFromBothRounds) {
  if (shell("command -v khard >/dev/null").status != 0) GTEST_SKIP() << "khard is not installed";
  std::string config = tmp.path + "/khard.conf";
  std::ofstream(config) << "[addressbooks]\n[[one]]\npath = " << tmp.path
                        << "/book0\n[[two]]\npath = " << tmp.path
                        << "/book1\n[general]\ndefault_action = list\neditor = true\n"
                           "merge_editor = true\n";
  std::string khard = "HOME=" + tmp.path + " khard -c " + config;
  std::vector<std::string> listed[2];
  std::string shown[2];
  for (int round = 0; round < 2; ++round) {
    ChildRun r =
        run_cardset({"export", round == 0 ? first : second, "--layout", "vcard", "--vcard-version",
                     "4.0", "--dir", tmp.path + "/book" + std::to_string(round)});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // A second loop, because the configuration names both books and both are to be written before
  // khard first runs.
  for (int round = 0; round < 2; ++round) {
    const char* name = round == 0 ? "one" : "two";
    Shell list = shell(khard + " list -a " + name + " --parsable 2>&1");
    ASSERT_EQ(list.status, 0) << list.output;
    for (const std::string& row : lines_of(list.output)) {
      listed[round].push_back(row.substr(0, row.rfind('\t')));  // the book's name aside
      std::string uid = row.substr(0, row.find('\t'));
      Shell show = shell(khard + " show -a " + name + " 'uid:" + uid + "' 2>&1");
      EXPECT_EQ(show.status, 0) << uid << show.output;
      size_t book_line = show.output.find("Address book: ");
      // The books are named one and two, so this line would differ between the rounds. Only its
      // text is cut and the line break stays: with the line at 10 and its break at 27, the 17
      // characters of "Address book: one" go.
      if (book_line != std::string::npos)
        show.output.erase(book_line, show.output.find('\n', book_line) - book_line);
      shown[round] += show.output;
    }
  }
  // The number of contacts the fixtures of SetUp give together; adding a fixture or a card to one
  // changes it. It also keeps the comparison below from passing on two empty lists.
  EXPECT_EQ(listed[0].size(), 20u);
  EXPECT_EQ(listed[1], listed[0]);
  EXPECT_EQ(shown[1], shown[0]);
  for (const char* value : {"Nickname: Kasia", "+48 602 345 678", "WORK, FAX: +48 12 555 01 99",
                            "Webpage: https://kasia.example.pl", "Kierownik"})
    EXPECT_NE(shown[0].find(value), std::string::npos) << value << shown[0];
}

}  // namespace
