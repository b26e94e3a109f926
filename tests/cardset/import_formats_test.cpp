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
#include "isam.h"
#include "set_fixture.h"

namespace {

// Every card of a set as its fields hold them, "first|last|company|...|email"
// in the CSV export's field order without the two stamps (UTF-8), sorted.
std::vector<std::string> cards_of(const std::string& dir, const std::string&) {
  std::vector<std::string> rows;
  EXPECT_EQ(isam_open((dir + "/ORVANE.DDL").c_str()), 0);
  static CardRecord card;
  for (int r = isam_read_first(CARD_INDEX, &card); r == 0; r = isam_read_next(CARD_INDEX, &card)) {
    std::string row;
    for (int f = 0; f < CARD_FIELD_COUNT; ++f)
      if (f != CF_DATE && f != CF_TIME) row += (f == 0 ? "" : "|") + card_field_utf8(card, f);
    rows.push_back(row);
  }
  EXPECT_EQ(isam_close(), 0);
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The contacts of a set as its vCard export gives them, without the lines
// that change from one set to another (UID, REV).
std::string contacts_of(const std::string& dir) {
  ChildRun r = run_cardset({"export", dir, "--layout", "vcard"});
  EXPECT_EQ(r.status, 0) << r.output;
  std::string out;
  size_t at = 0;
  for (size_t end; (end = r.output.find("\r\n", at)) != std::string::npos; at = end + 2) {
    std::string line = r.output.substr(at, end - at);
    if (line.rfind("REV:", 0) != 0 && line.rfind("UID:", 0) != 0) out += line + "\n";
  }
  return out;
}

// Each test starts with an empty set of its own. import_text does not check the status but returns
// it with the output, so that tests can also expect a refusal; its options follow the file name on
// the command line.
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
bool has_text(const std::string& in, const std::string& text) {
  return in.find(text) != std::string::npos;
}

// One value in a CSV line: what the card's field holds (UTF-8) and what the
// extended record keeps beside it, whole; refused only with --strict, where
// the card alone would not hold it as it is.
TEST_F(ImportFormats, EachValueFitsItsFieldOrStaysWholeBesideIt) {
  struct Case {
    const char* column;
    const char* value;
    const char* field;  // what the card's field holds; null: the line is refused
    const char* whole;  // the record's item, "" for none
    const char* says;   // in the summary, or the refusal
    bool strict;
  } cases[] = {
      // Letters the code page lacks: the nearest it has in the card.
      {"last_name",
       "\xC5\x81\xC3\xB3"
       "d\xC5\xBA",
       "L\xC3\xB3"
       "dz",
       "Last: \xC5\x81\xC3\xB3"
       "d\xC5\xBA",
       "0 warnings", false},
      {"last_name",
       "\xC5\x81\xC3\xB3"
       "d\xC5\xBA",
       nullptr, "", "holds a character the card file cannot hold (U+0141)", true},
      {"last_name", "M\xC3\xBCller", "M\xC3\xBCller", "", "0 warnings", true},
      {"company", "\xC5\x92uvre \xE2\x80\x9CNo\xC3\xABl\xE2\x80\x9D", "OEuvre \"No\xC3\xABl\"",
       "Company: \xC5\x92uvre \xE2\x80\x9CNo\xC3\xABl\xE2\x80\x9D", "0 warnings", false},
      {"notes_1", "\xE2\x82\xAC 5", "EUR 5", "Notes: \xE2\x82\xAC 5", "0 warnings", false},
      {"city",
       "Montre\xCC\x81"
       "al",
       "Montreal",
       "City: Montre\xCC\x81"
       "al",
       "0 warnings", false},  // a combining accent
      {"last_name", "\xE4\xB8\xAD", "?", "Last: \xE4\xB8\xAD", "0 warnings", false},
      // The forms' capitals in the card, the value as given beside it.
      {"last_name", "smith", "Smith", "Last: smith", "0 warnings", false},
      {"province", "on", "ON", "Prov/ST: on", "0 warnings", false},
      {"list_1", "friends", "FRIENDS", "Lists: friends", "0 warnings", false},
      {"street_1", "rue de la paix", "rue de la paix", "", "0 warnings", false},
      // Too long: cut in the card, whole beside it.
      {"last_name", "Wolfeschlegelsteinhausen", "Wolfeschlegelsteinh",
       "Last: Wolfeschlegelsteinhausen",
       "1 value too long for the card's fields, kept whole beside them", false},
      {"province", "Berlin", "BE", "Prov/ST: Berlin", "1 value too long", false},
      {"postal_code", "SW1A 1AA", "SW1A 1", "Code/Zip: SW1A 1AA", "1 value too long", false},
      {"street_1", "1 Main St\nFloor 2\nBack door\nBell 3", "1 Main St",
       "Street: 1 Main St\nFloor 2\nBack door\nBell 3", "0 warnings", false},
      // Numbers of ten digits (or 1 and ten) take the picture; any other
      // leaves the field blank, the number whole beside it.
      {"number_1", "555-123-4567", "(555)-123-4567", "Num 1: 555-123-4567", "0 warnings", false},
      {"number_1", "5551234567", "(555)-123-4567", "Num 1: 5551234567", "0 warnings", false},
      {"number_1", "(555)-123-4567", "(555)-123-4567", "", "0 warnings", false},
      {"number_1", "+1 613 555 0101", "(613)-555-0101", "Num 1: +1 613 555 0101", "0 warnings",
       false},
      {"number_2", "16135550101", "(613)-555-0101", "Num 2: 16135550101", "0 warnings", false},
      {"number_1", "(   )-   -    ", "", "", "0 warnings", false},
      {"number_1", "555-1234", "", "Num 1: 555-1234", "1 value too long", false},
      {"number_1", "+48601234567", "", "Num 1: +48601234567", "1 value too long", false},
      {"number_1", "tel:+1-613-555-0161", "", "Num 1: tel:+1-613-555-0161", "1 value too long",
       false},
      {"number_2", "613-555-0101 x123", "", "Num 2: 613-555-0101 x123", "1 value too long", false},
      // An address the field cannot hold at all stays out of it.
      {"email", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@example.org", "",
       "E-mail: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@example.org", "1 value too long", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + c.value + (c.strict ? " --strict" : ""));
    TempDir t;
    std::string set = t.path + "/s";
    ASSERT_EQ(run_cardset({"init", set}).status, 0);
    std::string file = t.path + "/in.csv";
    std::string first = std::string(c.column) == "first_name" ? "" : "first_name,";
    std::string value = c.value;
    if (value.find('\n') != std::string::npos) value = "\"" + value + "\"";
    ts_write_file(file, first + c.column + "\r\nAnn," + value + "\r\n");
    std::vector<std::string> args{"import", set, file};
    if (c.strict) args.push_back("--strict");
    ChildRun r = run_cardset(args);
    EXPECT_TRUE(has(r, c.says)) << r.output;
    EXPECT_EQ(r.status, c.field ? 0 : 1) << r.output;
    std::set<std::string> facts = contact_facts(set);
    std::set<std::string> expected;
    std::string column = c.column;
    if (c.field) {
      expected.insert("first_name=Ann");
      if (*c.field) expected.insert((column == "street_1" ? column : column) + "=" + c.field);
      if (*c.whole) expected.insert(c.whole);
    }
    // A street of more lines than the card has fills all three.
    if (column == "street_1" && std::string(c.value).find("Bell") != std::string::npos)
      expected.insert({"street_2=Floor 2", "street_3=Back door, Bell 3"});
    EXPECT_EQ(facts, expected);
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
      {"CSV cells a contact has no place for",
       "Name,Relation 1 - Type,Relation 1 - Value,Event 1 - Type,Event 1 - Value\n"
       "Ann Lee,Mother,Eva,Graduation,2001-06-01\n",
       {"Ann|Lee||||||||||||||"},
       {"line 2: warning: Relation 1 kind \"Mother\" left out: a vCard names no such relation",
        "line 2: warning: Event 1 \"Graduation\" \"2001-06-01\" left out: a contact keeps no "
        "such date",
        "1 card added, 0 updated, 0 already present, 0 refused, 2 warnings, 2 values left out"},
       0},
      {"a refused line among skipped ones",
       "first_name,last_name,number_1\nAnn,Lee,123,4\n,,\nBo,Ray,\n",
       {"Bo|Ray||||||||||||||"},
       {"line 2: 4 fields where the header names 3",
        "1 card added, 0 updated, 0 already present, 1 skipped, 1 refused"},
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

TEST_F(ImportFormats, TooLongValuesAreCutInTheCardAndKeptWhole) {
  std::string text = "last_name,notes_1\r\nShort,fits\r\nA" + std::string(25, 'b') + "," +
                     std::string(45, 'n') + "\r\n";
  ChildRun r = import_text(text);
  EXPECT_EQ(r.status, 0) << r.output;
  // The long note takes both notes lines: whole, but in two lines.
  EXPECT_TRUE(has(r,
                  "2 cards added, 0 updated, 0 already present, 0 refused, 0 warnings, 1 value "
                  "too long for the card's fields, kept whole beside them"))
      << r.output;
  EXPECT_EQ(cards(),
            (std::vector<std::string>{"|A" + std::string(18, 'b') + "||||||||||||" +
                                          std::string(39, 'n') + "|" + std::string(6, 'n') + "|",
                                      "|Short||||||||||||fits||"}));
  std::string contacts = contacts_of(dir);
  EXPECT_TRUE(has_text(contacts, "\nN:A" + std::string(25, 'b') + ";;;;\n")) << contacts;
  EXPECT_TRUE(has_text(contacts, "\nNOTE:" + std::string(45, 'n') + "\n")) << contacts;

  // --truncate is taken and changes nothing.
  r = import_text(text, {"--truncate"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r, "0 cards added, 0 updated, 2 already present, 0 refused, 0 warnings"))
      << r.output;
}

TEST_F(ImportFormats, UpdateRewritesTheCardOfTheSameNames) {
  // Two cards share the name Ann Lee and differ in company and address, so the update further down
  // has to choose between them.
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

  // The three lines cover the three outcomes: the Ann Lee of Other gets a new address, Cid Moe
  // matches no names and is added, and the Ann Lee of Acme is unchanged. Had the first line
  // rewritten the Acme card instead, the last one would no longer be found present.
  r = import_text(
      "First Name,Last Name,Company,E-mail Address\r\n"
      "Ann,Lee,Other,ann@changed.example\r\nCid,Moe,,cid@moe.example\r\n"
      "Ann,Lee,Acme,ann@acme.example\r\n",
      {"--update"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r, "1 card added, 1 updated, 1 already present, 0 refused")) << r.output;
  // Both Bob Ray cards stay as they were, since an update leaves cards that the file does not
  // mention alone.
  EXPECT_EQ(cards(), (std::vector<std::string>{"Ann|Lee|Acme|||||||||||||ann@acme.example",
                                               "Ann|Lee|Other|||||||||||||ann@changed.example",
                                               "Bob|Ray||||||||||||||bob@new.example",
                                               "Bob|Ray||||||||||||||bob@ray.example",
                                               "Cid|Moe||||||||||||||cid@moe.example"}));
}

// --update merges: what the line gives goes in, what it lacks stays as the
// card has it, never blanked; the values of the record beside are added to.
TEST_F(ImportFormats, UpdateMergesWhatTheFileGives) {
  ASSERT_EQ(import_text("BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lee;Ann;;;\r\nTEL;TYPE=CELL:+48 601 234 "
                        "567\r\nEMAIL:ann@old.example\r\nNICKNAME:Annie\r\nNOTE:first "
                        "note\r\nX-FOO:1\r\nEND:VCARD\r\n")
                .status,
            0);
  std::string update =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lee;Ann;;;\r\nTEL;TYPE=WORK:613-555-0101\r\nTEL;TYPE=CELL:+"
      "48 "
      "601 234 567\r\nEMAIL:ann@new.example\r\nTITLE:Boss\r\nEND:VCARD\r\n";
  ChildRun r = import_text(update, {"--update"});
  EXPECT_TRUE(has(r, "0 cards added, 1 updated, 0 already present")) << r.output;
  std::string contacts = contacts_of(dir);
  for (const char* line : {"\nNICKNAME:Annie\n", "\nNOTE:first note\n", "\nX-FOO:1\n",
                           "\nTITLE:Boss\n", "\nEMAIL:ann@new.example\n",
                           "\nTEL;TYPE=CELL:+48 601 234 567\n", "\nTEL;TYPE=WORK:613-555-0101\n"})
    EXPECT_TRUE(has_text(contacts, line)) << line << contacts;
  EXPECT_FALSE(has_text(contacts, "ann@old.example"))
      << contacts;  // the line's address replaces it
  EXPECT_EQ(cards(), std::vector<std::string>{
                         "Ann|Lee|||||||||(613)-555-0101|||first note||ann@new.example"});
  // The card holds all the line gives now.
  r = import_text(update, {"--update"});
  EXPECT_TRUE(has(r, "0 cards added, 0 updated, 1 already present")) << r.output;
}

// Our own exports read back into a new set and written again: the same
// file, the revision aside; read once more, nothing added. The export tool's
// Comma layout, which knows only the card, gives back the cards' fields.
TEST_F(ImportFormats, OurOwnExportsComeBackExactly) {
  for (const char* f :
       {"v4.vcf", "outlook.csv", "thunderbird.ldif", "google.csv", "thunderbird.csv",
        "apple-3.0.vcf", "android-2.1.vcf", "nextcloud-4.0.vcf", "khard.vcf", "abook.ldif"})
    ASSERT_EQ(run_cardset({"import", dir, fixture_path(f)}).status, 0) << f;
  ASSERT_EQ(import_text("first_name,last_name,company,street_3,list_1,list_2,email\r\n"
                        "Ida,Kern,\"Kern, Sons\",Unit 9,GOLD,VIP,\r\n"
                        ",,Lone Co,,,,\r\n,,,,,,only@mail.example\r\n")
                .status,
            0);
  auto without_revision = [](const std::string& text) {
    std::string out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("REV:", 0) != 0) out += line + "\n";
    return out;
  };
  struct Case {
    std::vector<std::string> export_args;
    bool exact;  // the same file again; else the same cards' fields
  } cases[] = {
      {{"--layout", "csv"}, true},
      {{"--layout", "vcard"}, true},
      {{"--layout", "vcard", "--vcard-version", "4.0"}, true},
      {{"--layout", "ldif"}, true},
      {{"--layout", "comma"}, false},
      {{"--layout", "comma", "--encoding", "utf-8"}, false},
  };
  const std::vector<std::string> all = cards();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.export_args.back());
    auto export_of = [&](const std::string& set, const std::string& file) {
      std::vector<std::string> args{"export", set, "-o", file};
      args.insert(args.end(), c.export_args.begin(), c.export_args.end());
      EXPECT_EQ(run_cardset(args).status, 0);
      return ts_read_file(file);
    };
    std::string first = export_of(dir, tmp.path + "/first");
    TempDir t;
    std::string copy = t.path + "/s";
    ASSERT_EQ(run_cardset({"init", copy}).status, 0);
    ChildRun r = run_cardset({"import", copy, tmp.path + "/first"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r, "left out")) << r.output;
    if (c.exact) {
      EXPECT_EQ(without_revision(export_of(copy, t.path + "/again")), without_revision(first));
    }
    // The Comma layout has no e-mail address; a card left with nothing to
    // find it by in its fields is passed over.
    std::vector<std::string> fields;
    for (const std::string& row : all) {
      std::string kept = row.substr(0, row.rfind('|') + 1);
      if (kept.find_first_not_of('|') != std::string::npos) fields.push_back(kept);
    }
    std::sort(fields.begin(), fields.end());
    if (!c.exact) {
      EXPECT_EQ(cards_of(copy, t.path), fields);
    }
    size_t count = c.exact ? all.size() : fields.size();
    r = run_cardset({"import", copy, tmp.path + "/first"});
    EXPECT_TRUE(has(r, "0 cards added, 0 updated, " + std::to_string(count) + " already present"))
        << r.output;
  }
}

TEST_F(ImportFormats, FormatOptionOverridesTheContent) {
  std::string vcard = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lee;Ann;;;\r\nEND:VCARD\r\n";
  // Read as CSV, "BEGIN:VCARD" becomes the header row, and it names no card field.
  ChildRun r = import_text(vcard, {"--format", "csv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, "no column of the header row names a card field")) << r.output;
  r = import_text(vcard, {"--format", "vcard"});
  EXPECT_EQ(r.status, 0) << r.output;
  // An unknown format is a wrong command line and ends with 2, unlike the 1 for a file whose
  // content cannot be imported.
  EXPECT_EQ(run_cardset({"import", dir, "x", "--format", "xml"}).status, 2);
}

TEST_F(ImportFormats, QueryListsMatchingAddressesForMailClients) {
  ASSERT_EQ(import_text("first_name,last_name,company,email\r\n"
                        "Zo\xC3\xAB,Kr\xC3\xBCger,Acme,zoe@acme.example\r\n"
                        "Zoe,Smith,\"Doe, Inc\",zs@doe.example\r\n"
                        "Ann,Lee,Acme,\r\n")
                .status,
            0);
  // The search ignores case and accents: "KRUG" finds the name spelled with an umlaut. The next
  // query shows the same from the other side, as an accented search word also finds the plain
  // "Zoe".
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
  // The alias is made of the names in lower case without accents, joined by a dash, while the
  // display name keeps its accents. The comparison is exact, so this layout must print no heading
  // line such as the plain query has.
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
  // Last names repeat every seven cards but the addresses are unique, which lets the checks at the
  // end tell the cards apart.
  for (int i = 0; i < count; ++i)
    csv += "Card" + std::to_string(i) + ",Kill" + std::to_string(i % 7) + ",c" + std::to_string(i) +
           "@x.example\r\n";
  std::string file = tmp.path + "/many.csv";
  ts_write_file(file, csv);

  const char* build = std::getenv("ORVANE_BUILD_DIR");
  std::string program = std::string(build ? build : ".") + "/cardset";
  // run_cardset returns when the program has ended, so the test forks by itself to have a process
  // id it can kill.
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(program.c_str(), program.c_str(), "import", dir.c_str(), file.c_str(),
          static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit keeps the child from going on as a second copy of the
    // test program.
    _exit(127);
  }
  // Killed once a part of the cards is in.
  struct stat st;
  // The wait polls every half millisecond, for at least 10 seconds in all, until the data file
  // passes 342 * 750 = 256500 bytes. When that never happens the kill is sent anyway.
  for (int i = 0; i < 20000; ++i) {
    if (stat((dir + "/CARDS.DAT").c_str(), &st) == 0 && st.st_size > 342 * (count / 4)) break;
    usleep(500);
  }
  kill(pid, SIGKILL);
  int status;
  // The killed process has to be gone before the second import opens the set; its status is kept
  // for the check that the kill really cut it short.
  waitpid(pid, &status, 0);

  ChildRun r = run_cardset({"import", dir, file});
  ASSERT_EQ(r.status, 0) << r.output;
  CardMap cards;
  std::string error;
  ASSERT_TRUE(read_set(dir, &cards, &error)) << error;
  std::set<std::string> mails;
  for (const auto& [key, bytes] : cards)
    mails.insert(bytes.substr(offsetof(CardRecord, email), 40));
  // Both counts are needed. A card stored twice while another is missing would still give 3000
  // cards, but only 2999 addresses.
  EXPECT_EQ(cards.size(), size_t(count));
  EXPECT_EQ(mails.size(), size_t(count));
  EXPECT_TRUE(WIFSIGNALED(status)) << "the first run ended before it was killed";
  // The blank before the 0 matters: without it "750 already present" would match as well. The
  // second run must have met cards that the first one stored.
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
    // The address holds the file and the line number, so no two cards are equal, while the three
    // last names are shared by both files.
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
      // run_cardset blocks until its import is done, so each call gets a process of its own;
      // otherwise the second import would start after the first had finished.
      ChildRun r = run_cardset({"import", dir, file});
      std::string out = std::to_string(r.status) + "\n" + r.output;
      ssize_t n = write(fd[1], out.data(), out.size());
      _exit(n == ssize_t(out.size()) ? 0 : 1);
    }
    // The parent has to give up its write end, or the read loop would never see the end of the
    // output. Doing it before the next fork also keeps the second child from inheriting it.
    close(fd[1]);
    children.push_back(pid);
    outputs.push_back(fd[0]);
  }
  for (size_t f = 0; f < children.size(); ++f) {
    std::string out;
    char buf[4096];
    // The pipe is emptied before the wait. A child with more output than the pipe holds would
    // block in write, and waiting for it first would never end.
    for (ssize_t n; (n = read(outputs[f], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(outputs[f]);
    waitpid(children[f], nullptr, 0);
    // The child sends its import's status as the first line, so "0\n" at the very start means
    // success.
    EXPECT_EQ(out.rfind("0\n", 0), 0u) << out;
    EXPECT_NE(out.find(std::to_string(per_file) + " cards added"), std::string::npos) << out;
  }
  CardMap cards;
  std::string error;
  ASSERT_TRUE(read_set(dir, &cards, &error)) << error;
  // Each import has reported its 400 cards as added; the set must really hold 800, so neither run
  // may have overwritten cards of the other.
  EXPECT_EQ(cards.size(), size_t(2 * per_file));
  ChildRun r = run_cardset({"check", dir});
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
