// `cardset export` for other programs: vCard (UID, EMAIL, CATEGORIES, REV,
// 3.0 and 4.0, one file per card), LDIF, the export tool's layouts in UTF-8;
// and the card numbers a new import draws.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "card_text.h"
#include "isam.h"
#include "set_fixture.h"

namespace {

namespace fs = std::filesystem;

// The three imported cards lack different things, and the tests lean on that: the first has no
// second number, the second has a company but no name or address, the third holds an email address
// alone. A card added here changes the counts of 3 and 4 that the tests below expect.
struct ExportFormats : ::testing::Test {
  TempDir tmp;
  std::string dir = tmp.path + "/set";
  void SetUp() override {
    ASSERT_EQ(run_cardset({"init", dir}).status, 0);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the import opens it. Binary mode keeps the \r\n line ends as written.
    std::ofstream(tmp.path + "/in.csv", std::ios::binary)
        << "first_name,last_name,company,list_1,list_2,number_1,email,date_stamp,time_stamp\r\n"
           "J\xC3\xBCrgen,M\xC3\xBCller,Kaffee,friends,,555-123-4567,jm@example.de,03/04/"
           "05,06:07:08\r\n"
           ",,Lone Co,,vip,,,12/31/99,23:59:59\r\n"
           ",,,,,,only@mail.example,,\r\n";
    ChildRun r = run_cardset({"import", dir, tmp.path + "/in.csv"});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // Gives back the bytes of an export written with -o. Calls share one output path, so a later
  // call replaces the file, and callers compare the returned strings. EXPECT is used because
  // ASSERT cannot stand in a function that returns a value.
  std::string exported(std::vector<std::string> args) {
    std::string out = tmp.path + "/out";
    std::vector<std::string> all{"export", dir, "-o", out};
    all.insert(all.end(), args.begin(), args.end());
    ChildRun r = run_cardset(all);
    EXPECT_EQ(r.status, 0) << r.output;
    return ts_read_file(out);
  }
};

TEST_F(ExportFormats, VCardCarriesUidEmailCategoriesAndRevision) {
  // Two-digit years land in either century: the stamp 03/04/05 is month, day, year and comes out
  // as 2005-03-04, while 12/31/99 becomes 1999-12-31.
  std::string v3 = exported({"--layout", "vcard"});
  // The values as they came in, not as the card's fields hold them.
  EXPECT_NE(v3.find("FN:J\xC3\xBCrgen M\xC3\xBCller\r\nORG:Kaffee\r\nTEL;TYPE=WORK:555-123-4567\r\n"
                    "EMAIL:jm@example.de\r\nCATEGORIES:friends\r\nREV:2005-03-04T06:07:08\r\n"),
            std::string::npos)
      << v3;
  // No name: the company, then the address stands in for FN.
  EXPECT_NE(
      v3.find(
          "N:;;;;\r\nFN:Lone Co\r\nORG:Lone Co\r\nCATEGORIES:vip\r\nREV:1999-12-31T23:59:59\r\n"),
      std::string::npos)
      << v3;
  EXPECT_NE(v3.find("FN:only@mail.example\r\n"), std::string::npos) << v3;
  // A number holding only its literals is left out.
  EXPECT_EQ(v3.find("TEL;TYPE=HOME"), std::string::npos) << v3;

  // m points into rest, so the UID is copied into the set before rest moves on to the text behind
  // the match. A UID shared by two cards would leave fewer than three entries.
  std::smatch m;
  std::set<std::string> uids;
  for (std::string rest = v3; std::regex_search(rest, m, std::regex("UID:(card-[0-9a-f]{20})\r\n"));
       rest = m.suffix())
    uids.insert(m[1]);
  EXPECT_EQ(uids.size(), 3u);
  EXPECT_EQ(exported({"--layout", "vcard"}), v3);  // the same UIDs every time

  // Version 4.0 marks the number as text and writes the revision without separators:
  // 2005-03-04T06:07:08 turns into 20050304T060708.
  std::string v4 = exported({"--layout", "vcard", "--vcard-version", "4.0"});
  EXPECT_NE(v4.find("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:"), std::string::npos);
  EXPECT_NE(v4.find("TEL;VALUE=text;TYPE=WORK:555-123-4567\r\n"), std::string::npos) << v4;
  EXPECT_NE(v4.find("REV:20050304T060708\r\n"), std::string::npos) << v4;
  EXPECT_EQ(v4.find("VERSION:3.0"), std::string::npos);
}

TEST_F(ExportFormats, OneFilePerCardNamedAfterItsUid) {
  std::string folder = tmp.path + "/book";
  ChildRun r = run_cardset({"export", dir, "--layout", "vcard", "--dir", folder});
  ASSERT_EQ(r.status, 0) << r.output;
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    names.insert(name);
    std::string text = ts_read_file(e.path().string());
    // Dropping the last four characters, ".vcf", from the file name must leave exactly the UID
    // inside the file.
    EXPECT_NE(text.find("\r\nUID:" + name.substr(0, name.size() - 4) + "\r\n"), std::string::npos)
        << name;
    // rfind gives the last BEGIN:VCARD, so position 0 proves both that the file starts with it and
    // that no second card follows.
    EXPECT_EQ(text.rfind("BEGIN:VCARD"), 0u) << name;  // one card a file
  }
  EXPECT_EQ(names.size(), 3u);

  // A link planted under a card's name is replaced, never written through.
  std::string victim = tmp.path + "/private";
  std::ofstream(victim) << "mine";
  // Any of the three names would do; the set's first one is at hand.
  std::string planted = folder + "/" + *names.begin();
  fs::remove(planted);
  fs::create_symlink(victim, planted);
  ASSERT_EQ(run_cardset({"export", dir, "--layout", "vcard", "--dir", folder}).status, 0);
  EXPECT_EQ(ts_read_file(victim), "mine");
  EXPECT_FALSE(fs::is_symlink(planted));
  EXPECT_NE(ts_read_file(planted).find("BEGIN:VCARD"), std::string::npos);
  // Counts regular files whatever their names, so a temporary file left by the export would make
  // this 4.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);  // no scratch file left

  // A card renamed has another UID: its old file goes, other files stay.
  std::ofstream(folder + "/mine.vcf") << "BEGIN:VCARD\r\nEND:VCARD\r\n";
  // A rename is played in two steps: this import adds Zed Zoo of the same company as a fourth
  // card, and the loop below deletes the nameless Lone Co card.
  std::ofstream(tmp.path + "/rename.csv") << "first_name,last_name,company\r\nZed,Zoo,Lone Co\r\n";
  ASSERT_EQ(run_cardset({"import", dir, tmp.path + "/rename.csv", "--format", "csv"}).status, 0);
  CardMap cards;
  std::string error;
  ASSERT_TRUE(read_set(dir, &cards, &error)) << error;
  ASSERT_EQ(isam_open((dir + "/ORVANE.DDL").c_str()), 0);
  for (const auto& [key, bytes] : cards) {
    CardRecord card;
    std::memcpy(&card, bytes.data(), sizeof card);
    // Names are padded with blanks, so a leading blank means no last name. That passes over Müller
    // and Zoo and leaves the Lone Co card and the one with an address alone.
    if (card.last_name[0] != ' ') continue;
    CardRecord current;
    // The delete below takes no key and works on the record read last, so this read by key has to
    // come right before it.
    ASSERT_EQ(isam_read_eq(CARD_INDEX, key.data(), &current), 0);
    if (std::string(current.company, 7) == "Lone Co") {
      ASSERT_EQ(isam_delete_record(CARD_DATA_FILE), 0);
    }
  }
  ASSERT_EQ(isam_close(), 0);
  r = run_cardset({"export", dir, "--layout", "vcard", "--dir", folder});
  EXPECT_NE(r.output.find("3 cards written, 1 removed"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::exists(folder + "/mine.vcf"));
  // Three cards remain (Müller, Zoo and the address alone), and with mine.vcf that makes four
  // files.
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(folder)) left += e.path().extension() == ".vcf";
  EXPECT_EQ(left, 4u);

  // Both are refused with status 2: one file per card in the csv layout, and a vCard version that
  // is neither 3.0 nor 4.0.
  EXPECT_EQ(run_cardset({"export", dir, "--layout", "csv", "--dir", folder}).status, 2);
  EXPECT_EQ(run_cardset({"export", dir, "--layout", "vcard", "--vcard-version", "2.1"}).status, 2);
}

TEST_F(ExportFormats, LdifEntriesWithBase64ForTextBeyondAscii) {
  std::string ldif = exported({"--layout", "ldif"});
  // Searching backwards from position 0 can match at the very start alone, so this tests how the
  // file begins.
  EXPECT_EQ(ldif.rfind("version: 1\r\n\r\ndn: uid=card-", 0), 0u) << ldif;
  // "Müller" and "Jürgen Müller" in base64.
  EXPECT_NE(ldif.find("\r\nsn:: TcO8bGxlcg==\r\n"), std::string::npos) << ldif;
  EXPECT_NE(ldif.find("\r\ncn:: SsO8cmdlbiBNw7xsbGVy\r\n"), std::string::npos) << ldif;
  // Plain ASCII values keep a single colon; the double colon above is LDIF's mark for base64.
  EXPECT_NE(ldif.find("\r\nmail: jm@example.de\r\no: Kaffee\r\ntelephoneNumber: 555-123-4567\r\n"),
            std::string::npos)
      << ldif;
  // Without a name the company fills both cn and sn.
  EXPECT_NE(ldif.find("\r\ncn: Lone Co\r\nsn: Lone Co\r\no: Lone Co\r\n"), std::string::npos)
      << ldif;
}

TEST_F(ExportFormats, TheExportToolsLayoutsInUtf8OrByteForByteInTheCodePage) {
  for (const char* layout : {"ascii", "comma", "mail"}) {
    SCOPED_TRACE(layout);
    std::string cp437 = exported({"--layout", layout});
    // Byte 0x81 is ü in code page 437. The export without --encoding must match the one that asks
    // for cp437.
    EXPECT_NE(cp437.find("J\x81rgen "), std::string::npos);
    EXPECT_EQ(exported({"--layout", layout, "--encoding", "cp437"}), cp437);
    std::string utf8 = exported({"--layout", layout, "--encoding", "utf-8"});
    // Every byte of the code page as its character; the line ends as they are.
    std::string expected;
    // The helper appends to its target, so converting one byte at a time builds the expected text
    // independently of how the export splits its lines.
    for (char c : cp437) {
      if (c == '\r' || c == '\n')
        expected.push_back(c);
      else
        text_cp437_to_utf8(std::string(1, c), &expected);
    }
    EXPECT_EQ(utf8, expected);
    EXPECT_NE(utf8.find("J\xC3\xBCrgen "), std::string::npos);
  }
}

// A run after a killed one must not draw the numbers that run drew.
TEST(ImportNumbers, EachRunDrawsItsOwnCardNumbers) {
  TempDir tmp;
  std::ofstream(tmp.path + "/one.csv") << "first_name,last_name\r\nAnn,Lee\r\n";
  std::set<uint16_t> numbers;
  for (int i = 0; i < 3; ++i) {
    std::string set = tmp.path + "/s" + std::to_string(i);
    ASSERT_EQ(run_cardset({"init", set}).status, 0);
    ASSERT_EQ(run_cardset({"import", set, tmp.path + "/one.csv"}).status, 0);
    CardMap cards;
    std::string error;
    ASSERT_TRUE(read_set(set, &cards, &error)) << error;
    ASSERT_EQ(cards.size(), 1u);
    CardRecord card;
    std::memcpy(&card, cards.begin()->second.data(), sizeof card);
    numbers.insert(card.card_number);
  }
  // Two runs may draw the same number by chance, so the test asks merely that the three do not all
  // agree.
  EXPECT_GT(numbers.size(), 1u);
}

}  // namespace
