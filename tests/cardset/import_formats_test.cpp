// `cardset import` of the files other address books and mail clients write,
// and of our own exports: what each becomes, what is refused, what a second
// run adds, and `cardset query` over the cards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstddef>
#include <fstream>
#include <set>
#include <sstream>

#include "card_text.h"
#include "set_fixture.h"

namespace {

// Every card of a set as "first|last|company|...|email" in the CSV export's
// field order without the two stamps, sorted.
std::vector<std::string> cards_of(const std::string& dir, const std::string& scratch) {
  std::string out = scratch + "/cards.csv";
  ChildRun r = run_cardset({"export", dir, "--layout", "csv", "-o", out});
  EXPECT_EQ(r.status, 0) << r.output;
  std::string text = ts_read_file(out);
  InputLines source;
  input_from_text(&source, text);
  CsvReader in;
  in.lines = &source;
  CsvFields fields;
  std::vector<std::string> rows;
  long line;
  csv_next(&in, &fields, &line);  // the header
  while (csv_next(&in, &fields, &line) == CSV_RECORD) {
    std::string row;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i == CF_DATE || i == CF_TIME) continue;
      row += (i == 0 ? "" : "|") + std::string(fields[i]);
    }
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

struct ImportFormats : ::testing::Test {
  TempDir tmp;
  std::string dir = tmp.path + "/set";
  void SetUp() override { ASSERT_EQ(run_cardset({"init", dir}).status, 0); }
  ChildRun import_text(const std::string& text, std::vector<std::string> options = {}) {
    std::string file = tmp.path + "/in.txt";
    ts_write_file(file, text);
    std::vector<std::string> args{"import", dir, file};
    args.insert(args.end(), options.begin(), options.end());
    return run_cardset(args);
  }
  std::vector<std::string> cards() { return cards_of(dir, tmp.path); }
};

bool has(const ChildRun& r, const std::string& text) {
  return r.output.find(text) != std::string::npos;
}

// Each file written the way its program writes it, and the cards it makes
// (first|last|company|street 1-3|city|province|postal|number 1-2|list 1-2|notes 1-2|email).
TEST_F(ImportFormats, EachSourceBecomesTheExpectedCards) {
  struct Case {
    const char* file;
    std::vector<std::string> cards;
    const char* warns;  // one warning the import must give, or ""
  } cases[] = {
      {"outlook.csv",
       {"Ann|Smith|Acme|12 King St|Floor 3||Ottawa|ON|K1A0B1|(613)-555-0101|(613)-555-0177|||Key "
        "account||ann@acme.example",
        "Bob|Brown||4 Elm Rd|||Kingston|ON|K7L1A1||(613)-555-0142|||||bob@home.example"},
       "columns skipped: \"Middle Name\", \"Title\", \"Department\", \"E-mail Display Name\", "
       "\"Categories\""},
      {"google.csv",
       {"Carla|D\xC3\xAD"
        "az|Diaz Design|77 Bay St|||Toronto|ON|M5J2S1|(416)-555-0123||||Call after 5,|not "
        "before|carla@example.com"},
       "\"Group Membership\""},
      {"thunderbird.csv",
       {"Dan|Ostergaard|Harbour Ltd|9 Pier Rd|||New "
        "York|NY|10004|(212)-555-0111||||||dan@example.dk"},
       "last_name \"\xC3\x98stergaard\" stored as \"Ostergaard\""},
      {"semicolon.csv", {"Eve|Ng|||||Paris|||||||||eve@example.fr"}, ""},
      {"tab-utf16.csv", {"Fay|Okafor||||||||||||||fay@example.ng"}, ""},
      {"outlook-2.1.vcf",
       {"Jane|Doe|||||||||(613)-555-0199|||||",
        "J\xC3\xBCrgen|M\xC3\xBCller|Kaffee & Co|Hauptstra\xC3\x9F"
        "e 5|Hinterhaus||Berlin|BE|10115|(030)-555-1234|(613)-555-0188|||Mag Kaffee, nicht "
        "Tee||juergen@example.de"},
       ""},
      {"v4.vcf",
       {"Zo\xC3\xAB|Lukasiewicz|Acme, Inc.|1 Main St|Suite "
        "4||Springfield|IL|62701|(613)-555-0101|(613)-555-0102|FRIENDS|WORK|Met at the conference; "
        "likes, well,|tea.|zoe@example.com"},
       "1 more e-mail address left out"},
      {"thunderbird.ldif",
       {"Gus|M\xC3\xB6ller|Norr AB|Storgatan 1|||Stockholm||11122|(085)-551-2345||||Manager, likes "
        "fika||gus@example.se",
        "Hal|Ito|||||||||(555)-555-0100|||||hal@example.jp"},
       "attributes skipped: mozillaHomeUrl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir t;
    std::string set = t.path + "/s";
    ASSERT_EQ(run_cardset({"init", set}).status, 0);
    ChildRun r = run_cardset({"import", set, fixture_path(c.file)});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r, c.warns)) << r.output;
    std::vector<std::string> expected = c.cards;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(cards_of(set, t.path), expected);

    // The same file again adds nothing.
    r = run_cardset({"import", set, fixture_path(c.file)});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(
        has(r, "0 cards added, 0 updated, " + std::to_string(c.cards.size()) + " already present"))
        << r.output;
    EXPECT_EQ(cards_of(set, t.path), expected);
  }
}

// One value in a CSV line: what is stored (UTF-8, as the CSV export shows
// it) or what the refusal says, with and without --strict.
TEST_F(ImportFormats, TransliterationsAndRefusals) {
  struct Case {
    const char* column;
    const char* value;
    const char* stored;  // null: the line is refused
    const char* says;    // the warning or the refusal
    bool strict;
  } cases[] = {
      {"last_name",
       "\xC5\x81\xC3\xB3"
       "d\xC5\xBA",
       "L\xC3\xB3"
       "dz",
       "stored as \"L\xC3\xB3"
       "dz\"",
       false},
      {"last_name",
       "\xC5\x81\xC3\xB3"
       "d\xC5\xBA",
       nullptr, "holds a character the card file cannot hold (U+0141)", true},
      {"last_name", "M\xC3\xBCller", "M\xC3\xBCller", "0 warnings",
       true},  // in the code page: as it is
      {"company", "\xC5\x92uvre \xE2\x80\x9CNo\xC3\xABl\xE2\x80\x9D", "OEuvre \"No\xC3\xABl\"",
       "stored as", false},
      {"city", "Dvo\xC5\x99\xC3\xA1k", "Dvor\xC3\xA1k", "stored as", false},
      {"notes_1", "\xE2\x82\xAC 5", "EUR 5", "stored as", false},
      {"city",
       "Montre\xCC\x81"
       "al",
       "Montreal", "stored as \"Montreal\"", false},  // a combining accent
      {"last_name", "\xE4\xB8\xAD", nullptr, "holds a character the card file cannot hold (U+4E2D)",
       false},
      {"last_name", "smith", "Smith", "0 warnings", false},  // "X" takes a capital
      {"province", "on", "ON", "0 warnings", false},
      {"list_1", "friends", "FRIENDS", "0 warnings", false},
      {"street_1", "rue de la paix", "rue de la paix", "0 warnings", false},
      {"number_1", "555-123-4567", "(555)-123-4567", "0 warnings", false},
      {"number_1", " (555) 123.4567 ", "(555)-123-4567", "0 warnings", false},
      {"number_1", "5551234567", "(555)-123-4567", "0 warnings", false},
      {"number_1", "(   )-   -    ", "", "0 warnings", false},
      {"number_1", "(613)-555-", "(613)-555-", "0 warnings",
       false},  // typed in part, as the form keeps it
      {"number_1", "555-1234", nullptr,
       "number_1 \"555-1234\" is not of the form (ddd)-ddd-dddd (10 digits)", false},
      {"number_2", "+1 613 555 0101", nullptr, "is not of the form (ddd)-ddd-dddd", false},
      {"number_2", "555-123-456x", nullptr, "is not of the form (ddd)-ddd-dddd", false},
      {"email", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", nullptr,
       "email is too long (41 characters, at most 40)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + c.value + (c.strict ? " --strict" : ""));
    TempDir t;
    std::string set = t.path + "/s";
    ASSERT_EQ(run_cardset({"init", set}).status, 0);
    std::string file = t.path + "/in.csv";
    std::string first = std::string(c.column) == "first_name" ? "" : "first_name,";
    ts_write_file(file, first + c.column + "\r\nAnn," + c.value + "\r\n");
    std::vector<std::string> args{"import", set, file};
    if (c.strict) args.push_back("--strict");
    ChildRun r = run_cardset(args);
    EXPECT_TRUE(has(r, c.says)) << r.output;
    EXPECT_EQ(r.status, c.stored ? 0 : 1) << r.output;
    std::vector<std::string> rows = cards_of(set, t.path);
    if (!c.stored) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    int field = card_field_find(c.column);
    std::vector<std::string> parts;
    std::stringstream in(rows[0]);
    for (std::string p; std::getline(in, p, '|');) parts.push_back(p);
    parts.resize(16);
    int at = field > CF_TIME ? field - 2 : field;
    EXPECT_EQ(parts[size_t(at)], c.stored);
  }
}

// Files that used to come out wrong and be reported as a success: what each
// gives, what it says (each skipped entry named by its line) and its exit code.
TEST_F(ImportFormats, WhatCannotBeACardIsSkippedOrRefusedAndCounted) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> cards;  // first|last|...|email
    std::vector<std::string> says;
    int status;
  } cases[] = {
      {"CSV with CR line ends",
       "first_name,last_name,email\rAnn,Lee,a@x.example\rBo,Ray,b@x.example\r",
       {"Ann|Lee||||||||||||||a@x.example", "Bo|Ray||||||||||||||b@x.example"},
       {"2 cards added, 0 updated, 0 already present, 0 refused, 0 warnings"},
       0},
      {"LDIF without blank lines between entries",
       "version: 1\ndn: uid=a\ngivenName: Ann\nsn: Lee\ndn: uid=b\ngivenName: Bo\nsn: Ray\n",
       {"Ann|Lee||||||||||||||", "Bo|Ray||||||||||||||"},
       {"2 cards added"},
       0},
      {"LDIF change records",
       "dn: uid=a\nchangetype: delete\n\ndn: uid=b\nchangetype: modify\nreplace: sn\nsn: X\n-\n\n"
       "dn: uid=c\nsn: Ng\n",
       {"|Ng||||||||||||||"},
       {"line 1: warning: an LDIF change record (changetype: delete), not an entry; skipped",
        "line 4: warning: an LDIF change record (changetype: modify), not an entry; skipped",
        "1 card added, 0 updated, 0 already present, 2 skipped, 0 refused"},
       0},
      {"vCards with nothing to find them by",
       "BEGIN:VCARD\r\nEND:VCARD\r\nBEGIN:VCARD\r\nVERSION:3.0\r\nNOTE:only a note\r\nEND:VCARD\r\n"
       "BEGIN:VCARD\r\nN:Lee;Ann\r\nEND:VCARD\r\n",
       {"Ann|Lee||||||||||||||"},
       {"line 1: warning: no name, company, address, number or e-mail; skipped",
        "line 3: warning: no name, company, address, number or e-mail; skipped",
        "1 card added, 0 updated, 0 already present, 2 skipped, 0 refused, 0 warnings"},
       0},
      {"CSV rows of empty fields",
       "first_name,last_name,notes_1\n,,\nAnn,Lee,\n,,just notes\n",
       {"Ann|Lee||||||||||||||"},
       {"line 2: warning: no name", "line 4: warning: no name", "2 skipped"},
       0},
      {"a vCard with two N",
       "BEGIN:VCARD\nN:Lee;Ann\nN:Ray;Bo\nEND:VCARD\n",
       {"Ann|Lee||||||||||||||"},
       {"line 1: warning: 2 N properties; the one of line 2 is taken", "1 warning"},
       0},
      {"a refused line among skipped ones",
       "first_name,last_name,number_1\nAnn,Lee,123\n,,\nBo,Ray,\n",
       {"Bo|Ray||||||||||||||"},
       {"line 2: number_1", "1 card added, 0 updated, 0 already present, 1 skipped, 1 refused"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string set = t.path + "/s";
    ASSERT_EQ(run_cardset({"init", set}).status, 0);
    std::string file = t.path + "/in";
    ts_write_file(file, c.text);
    ChildRun r = run_cardset({"import", set, file});
    EXPECT_EQ(r.status, c.status) << r.output;
    for (const std::string& piece : c.says) EXPECT_TRUE(has(r, piece)) << r.output;
    std::vector<std::string> expected = c.cards;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(cards_of(set, t.path), expected);
  }
}

TEST_F(ImportFormats, TooLongValuesRefuseTheLineUnlessCut) {
  std::string text = "last_name,notes_1\r\nShort,fits\r\nA" + std::string(25, 'b') + "," +
                     std::string(45, 'n') + "\r\n";
  ChildRun r = import_text(text);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, "line 3: last_name is too long (26 characters, at most 19); line refused"))
      << r.output;
  EXPECT_TRUE(has(r, "1 card added, 0 updated, 0 already present, 1 refused, 0 warnings"))
      << r.output;

  r = import_text(text, {"--truncate"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(
      has(r, "1 card added, 0 updated, 1 already present, 0 refused, 0 warnings, 2 values cut"))
      << r.output;
  EXPECT_EQ(cards(), (std::vector<std::string>{
                         "|A" + std::string(18, 'b') + "||||||||||||" + std::string(39, 'n') + "||",
                         "|Short||||||||||||fits||"}));
}

TEST_F(ImportFormats, UpdateRewritesTheCardOfTheSameNames) {
  ASSERT_EQ(import_text("First Name,Last Name,Company,E-mail Address\r\n"
                        "Ann,Lee,Acme,ann@acme.example\r\nAnn,Lee,Other,ann@other.example\r\n"
                        "Bob,Ray,,bob@ray.example\r\n")
                .status,
            0);
  // Without --update a changed card is one more card.
  ChildRun r =
      import_text("First Name,Last Name,Company,E-mail Address\r\nBob,Ray,,bob@new.example\r\n");
  EXPECT_TRUE(has(r, "1 card added, 0 updated")) << r.output;
  EXPECT_EQ(cards().size(), 4u);

  r = import_text(
      "First Name,Last Name,Company,E-mail Address\r\n"
      "Ann,Lee,Other,ann@changed.example\r\nCid,Moe,,cid@moe.example\r\n"
      "Ann,Lee,Acme,ann@acme.example\r\n",
      {"--update"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r, "1 card added, 1 updated, 1 already present, 0 refused")) << r.output;
  EXPECT_EQ(cards(), (std::vector<std::string>{"Ann|Lee|Acme|||||||||||||ann@acme.example",
                                               "Ann|Lee|Other|||||||||||||ann@changed.example",
                                               "Bob|Ray||||||||||||||bob@new.example",
                                               "Bob|Ray||||||||||||||bob@ray.example",
                                               "Cid|Moe||||||||||||||cid@moe.example"}));
}

// Rows of cards_of with the named fields emptied.
std::vector<std::string> without(const std::vector<std::string>& rows, const std::string& names) {
  std::vector<std::string> out;
  for (const std::string& row : rows) {
    std::vector<std::string> parts;
    std::stringstream in(row + "|");
    for (std::string p; std::getline(in, p, '|');) parts.push_back(p);
    std::stringstream list(names);
    for (std::string name; list >> name;) {
      int f = card_field_find(name);
      parts[size_t(f > CF_TIME ? f - 2 : f)].clear();
    }
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "|" : "") + parts[i];
    out.push_back(joined);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ImportFormats, OurOwnExportsComeBackAsTheSameCards) {
  ASSERT_EQ(run_cardset({"import", dir, fixture_path("v4.vcf")}).status, 0);
  ASSERT_EQ(run_cardset({"import", dir, fixture_path("outlook.csv")}).status, 0);
  ASSERT_EQ(run_cardset({"import", dir, fixture_path("thunderbird.ldif")}).status, 0);
  ASSERT_EQ(import_text("first_name,last_name,company,street_3,list_1,list_2,email\r\n"
                        "Ida,Kern,\"Kern, Sons\",Unit 9,GOLD,VIP,\r\n"
                        ",,Lone Co,,,,\r\n,,,,,,only@mail.example\r\n")
                .status,
            0);
  std::vector<std::string> all = cards();
  struct Case {
    std::vector<std::string> export_args;
    const char* loses;  // what the layout has no place for
  } cases[] = {
      {{"--layout", "csv"}, ""},
      {{"--layout", "comma"}, "email"},
      {{"--layout", "comma", "--encoding", "utf-8"}, "email"},
      {{"--layout", "vcard"}, ""},
      {{"--layout", "vcard", "--vcard-version", "4.0"}, ""},
      {{"--layout", "ldif"}, "street_3 list_1 list_2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.export_args.back());
    std::string file = tmp.path + "/out";
    std::vector<std::string> args{"export", dir, "-o", file};
    args.insert(args.end(), c.export_args.begin(), c.export_args.end());
    ASSERT_EQ(run_cardset(args).status, 0);
    TempDir t;
    std::string copy = t.path + "/s";
    ASSERT_EQ(run_cardset({"init", copy}).status, 0);
    ChildRun r = run_cardset({"import", copy, file});
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> back = cards_of(copy, t.path);
    // A card the layout leaves with nothing to find it by is not imported.
    std::vector<std::string> expected = without(all, c.loses);
    const std::string blank = "|||||||||||||||";
    size_t blanks = size_t(std::count(expected.begin(), expected.end(), blank));
    expected.erase(std::remove(expected.begin(), expected.end(), blank), expected.end());
    EXPECT_EQ(back, expected);
    r = run_cardset({"import", copy, file});
    EXPECT_TRUE(has(r, "0 cards added, 0 updated, " + std::to_string(expected.size()) +
                           " already present, " +
                           (blanks ? std::to_string(blanks) + " skipped, " : "") + "0 refused"))
        << r.output;
  }
}

TEST_F(ImportFormats, FormatOptionOverridesTheContent) {
  std::string vcard = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lee;Ann;;;\r\nEND:VCARD\r\n";
  ChildRun r = import_text(vcard, {"--format", "csv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, "no column of the header row names a card field")) << r.output;
  r = import_text(vcard, {"--format", "vcard"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(run_cardset({"import", dir, "x", "--format", "xml"}).status, 2);
}

TEST_F(ImportFormats, QueryListsMatchingAddressesForMailClients) {
  ASSERT_EQ(import_text("first_name,last_name,company,email\r\n"
                        "Zo\xC3\xAB,Kr\xC3\xBCger,Acme,zoe@acme.example\r\n"
                        "Zoe,Smith,\"Doe, Inc\",zs@doe.example\r\n"
                        "Ann,Lee,Acme,\r\n")
                .status,
            0);
  ChildRun r = run_cardset({"query", dir, "KRUG"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output,
            "cardset: 1 card with an e-mail address match \"KRUG\"\n"
            "zoe@acme.example\tZo\xC3\xAB Kr\xC3\xBCger\tAcme\n");
  r = run_cardset({"query", dir, "zo\xC3\xAB"});
  EXPECT_TRUE(has(r, "\nzs@doe.example\tZoe Smith\tDoe, Inc\n")) << r.output;
  EXPECT_TRUE(has(r, "2 cards")) << r.output;
  r = run_cardset({"query", dir, "acme"});  // Ann Lee has no address
  EXPECT_TRUE(has(r, "1 card")) << r.output;
  EXPECT_EQ(run_cardset({"query", dir, "nobody"}).status, 1);

  r = run_cardset({"query", dir, "", "--layout", "mutt-alias"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output,
            "alias zoe-kruger Zo\xC3\xAB Kr\xC3\xBCger <zoe@acme.example>\n"
            "alias zoe-smith Zoe Smith <zs@doe.example>\n");
}

// An import killed part way and run again: every card of the file is in the
// set once, and the second run adds only what the first did not.
TEST(ImportKilled, RunningItAgainCompletesItWithoutDuplicates) {
  TempDir tmp;
  std::string dir = tmp.path + "/set";
  ASSERT_EQ(run_cardset({"init", dir}).status, 0);
  const int count = 3000;
  std::string csv = "First Name,Last Name,E-mail Address\r\n";
  for (int i = 0; i < count; ++i)
    csv += "Card" + std::to_string(i) + ",Kill" + std::to_string(i % 7) + ",c" + std::to_string(i) +
           "@x.example\r\n";
  std::string file = tmp.path + "/many.csv";
  ts_write_file(file, csv);

  const char* build = std::getenv("ORVANE_BUILD_DIR");
  std::string program = std::string(build ? build : ".") + "/cardset";
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(program.c_str(), program.c_str(), "import", dir.c_str(), file.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Killed once a part of the cards is in.
  struct stat st;
  for (int i = 0; i < 20000; ++i) {
    if (stat((dir + "/CARDS.DAT").c_str(), &st) == 0 && st.st_size > 342 * (count / 4)) break;
    usleep(500);
  }
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);

  ChildRun r = run_cardset({"import", dir, file});
  ASSERT_EQ(r.status, 0) << r.output;
  CardMap cards;
  std::string error;
  ASSERT_TRUE(read_set(dir, &cards, &error)) << error;
  std::set<std::string> mails;
  for (const auto& [key, bytes] : cards)
    mails.insert(bytes.substr(offsetof(CardRecord, email), 40));
  EXPECT_EQ(cards.size(), size_t(count));
  EXPECT_EQ(mails.size(), size_t(count));
  EXPECT_TRUE(WIFSIGNALED(status)) << "the first run ended before it was killed";
  EXPECT_EQ(r.output.find(" 0 already present"), std::string::npos) << r.output;
}

// Two users importing into the same set at once, cards of the same names
// among them: every card of both files is stored.
TEST(ImportsSideBySide, EveryCardOfBothFilesIsStored) {
  TempDir tmp;
  std::string dir = tmp.path + "/set";
  ASSERT_EQ(run_cardset({"init", dir}).status, 0);
  const int per_file = 400;
  std::vector<std::string> files;
  for (int f = 0; f < 2; ++f) {
    std::string csv = "first_name,last_name,email\r\n";
    for (int i = 0; i < per_file; ++i)
      csv += "Same,Name" + std::to_string(i % 3) + ",u" + std::to_string(f) + "-" +
             std::to_string(i) + "@x.example\r\n";
    files.push_back(tmp.path + "/f" + std::to_string(f) + ".csv");
    ts_write_file(files.back(), csv);
  }
  // Both start before either is read from.
  std::vector<int> outputs;
  std::vector<pid_t> children;
  for (const std::string& file : files) {
    int fd[2];
    ASSERT_EQ(pipe(fd), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fd[0]);
      ChildRun r = run_cardset({"import", dir, file});
      std::string out = std::to_string(r.status) + "\n" + r.output;
      ssize_t n = write(fd[1], out.data(), out.size());
      _exit(n == ssize_t(out.size()) ? 0 : 1);
    }
    close(fd[1]);
    children.push_back(pid);
    outputs.push_back(fd[0]);
  }
  for (size_t f = 0; f < children.size(); ++f) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(outputs[f], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(outputs[f]);
    waitpid(children[f], nullptr, 0);
    EXPECT_EQ(out.rfind("0\n", 0), 0u) << out;
    EXPECT_NE(out.find(std::to_string(per_file) + " cards added"), std::string::npos) << out;
  }
  CardMap cards;
  std::string error;
  ASSERT_TRUE(read_set(dir, &cards, &error)) << error;
  EXPECT_EQ(cards.size(), size_t(2 * per_file));
  ChildRun r = run_cardset({"check", dir});
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
