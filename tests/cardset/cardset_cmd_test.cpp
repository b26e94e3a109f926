// The cardset commands import, export, rebuild and stats, run as a user runs
// them, on small sets.
#include <algorithm>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cs_transfer.h"
#include "isam.h"
#include "os.h"
#include "set_fixture.h"

namespace {

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct CardsetCommands : ::testing::Test {
  TempDir tmp;
  std::string dir = tmp.path + "/set";
  void SetUp() override { ASSERT_EQ(run_cardset({"init", dir}).status, 0); }
  // The export of the set in a layout, through standard output.
  std::string export_set(const std::string& set, const char* layout) {
    ChildRun r = run_cardset({"export", set, "--layout", layout});
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }
  ChildRun import(const std::string& set, const std::string& text) {
    std::string file = tmp.path + "/in.csv";
    ts_write_file(file, text);
    return run_cardset({"import", set, file});
  }
};

const char* const headed =
    "last_name,first_name,company,city,province,postal_code,number_1,date_stamp,time_stamp,notes_"
    "1\r\n"
    "Smith,Ann,Acme,Ottawa,ON,K1A0B1,(613)-555-0101,01/02/99,08:30:00,first\r\n"
    "\"Doe, Jr\",Bob,,M\xC3\xBCnchen,,,,01/02/99,08:31:00,\"says \"\"hi\"\"\"\r\n"
    "Smith,Ann,Other,Paris,,,,01/02/99,08:32:00,same name\r\n";

TEST_F(CardsetCommands, ImportedCardsComeBackTheSameThroughEveryLayout) {
  ChildRun r = import(dir, headed);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("3 cards added, 0 updated, 0 already present, 0 refused, 0 warnings"),
            std::string::npos)
      << r.output;
  std::string comma = export_set(dir, "comma");
  ASSERT_EQ(comma.size(), 3 * 297 + 2u);
  EXPECT_NE(comma.find("Doe, Jr            ,"), std::string::npos);  // nothing escaped
  EXPECT_NE(comma.find("M\x81nchen"), std::string::npos);            // code page 437

  // The Comma layout and the CSV export read back give the same cards.
  for (const char* layout : {"comma", "csv"}) {
    std::string copy = tmp.path + "/copy-" + layout;
    ASSERT_EQ(run_cardset({"init", copy}).status, 0);
    r = import(copy, export_set(dir, layout));
    ASSERT_EQ(r.status, 0) << layout << "\n" << r.output;
    // Card numbers are drawn afresh, so cards of the same names may
    // come in another order.
    EXPECT_EQ(sorted_lines(export_set(copy, "comma")), sorted_lines(comma)) << layout;
  }

  std::string csv = export_set(dir, "csv");
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
            "first_name,last_name,company,street_1,street_2,street_3,city,province,postal_code,"
            "number_1,number_2,list_1,list_2,date_stamp,time_stamp,notes_1,notes_2,email,"
            "number_1_kind,number_2_kind,number_3,number_3_kind,number_4,number_4_kind,email_2,"
            "email_3,country,birthday,nickname,url,uid");
  EXPECT_NE(csv.find("Bob,\"Doe, Jr\",,,,,M\xC3\xBCnchen,,,,,,,01/02/99,08:31:00,\"says "
                     "\"\"hi\"\"\"" +
                     std::string(15, ',') + "card-"),
            std::string::npos)
      << csv;
  std::string vcard = export_set(dir, "vcard");
  size_t contacts = 0;
  for (size_t at = 0; (at = vcard.find("BEGIN:VCARD\r\n", at)) != std::string::npos; ++at)
    ++contacts;
  EXPECT_EQ(contacts, 3u);
  EXPECT_NE(vcard.find("N:Doe\\, Jr;Bob;;;\r\n"), std::string::npos);
  EXPECT_EQ(export_set(dir, "ascii").size(), 3 * 315 + 2u);
  EXPECT_EQ(export_set(dir, "mail").size(), 3 * 161 + 2u);
}

// A line that cannot be read as a contact is refused and named; a value of
// any shape or size the card cannot hold is kept whole beside it.
TEST_F(CardsetCommands, RefusedLinesAreNamedAndStoreNothing) {
  struct Case {
    std::string line;
    const char* says;  // the refusal, or for a line stored the N property exported
    bool refused;
  } cases[] = {
      {"Bad\xFF,Ann", "line 3: last_name is not valid UTF-8", true},
      {"Smith,Ann,extra", "line 3: 3 fields where the header names 2", true},
      {"\"Smith\"x,Ann", "line 3: a quoted field is not closed", true},
      {"Abcdefghijklmnopqrstu,Ann", "N:Abcdefghijklmnopqrstu;Ann;;;\r\n", false},
      {"\xE4\xB8\xAD,Ann", "N:\xE4\xB8\xAD;Ann;;;\r\n", false},
      {"Tab\there,Ann", "N:Tab\there;Ann;;;\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir t;
    std::string set = t.path + "/s";
    ASSERT_EQ(run_cardset({"init", set}).status, 0);
    ChildRun r = import(set, "last_name,first_name\nGood,One\n" + c.line + "\nGood,Two\n");
    EXPECT_EQ(r.status, c.refused ? 1 : 0);
    if (!c.refused) {
      EXPECT_NE(r.output.find("3 cards added, 0 updated, 0 already present, 0 refused"),
                std::string::npos)
          << r.output;
      EXPECT_NE(export_set(set, "vcard").find(c.says), std::string::npos);
      continue;
    }
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("2 cards added, 0 updated, 0 already present, 1 refused"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(export_set(set, "comma").size(), 2 * 297 + 2u);
  }
}

TEST_F(CardsetCommands, UnknownColumnsAreSkippedWithOneWarningOrRefusedWhenStrict) {
  std::string file = tmp.path + "/in.csv";
  ts_write_file(file, "last_name,card_number,Hobby,Nickname\nSmith,7,,Smithy\n");
  ChildRun r = run_cardset({"import", dir, file, "--strict"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.output.find("line 1: unknown column \"card_number\"; the accepted columns are first_name, "
                    "last_name, company"),
      std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("\"E-mail Address\""), std::string::npos) << r.output;
  EXPECT_EQ(export_set(dir, "comma"), "\r\n");  // an empty set exports its closing line end

  r = run_cardset({"import", dir, file});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("warning: columns skipped: \"card_number\", \"Hobby\"\n"),
            std::string::npos)
      << r.output;
  // Counted where a line gives them a value.
  EXPECT_NE(r.output.find("1 card added, 0 updated, 0 already present, 0 refused, 1 warning, 1 "
                          "value left out\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(export_set(dir, "vcard").find("\r\nNICKNAME:Smithy\r\n"), std::string::npos);
}

TEST_F(CardsetCommands, ImportTakesTheClockForMissingStamps) {
  time_t now = time(nullptr);
  ChildRun r = import(dir, "\xEF\xBB\xBFLast_Name\nSmith\n");  // byte order mark, any case
  ASSERT_EQ(r.status, 0) << r.output;
  char today[16];
  strftime(today, sizeof today, "%m/%d/%y", localtime(&now));
  std::string csv = export_set(dir, "csv");
  EXPECT_NE(csv.find(std::string(",") + today + ","), std::string::npos) << csv;
}

TEST_F(CardsetCommands, ExportNeverWritesOverAFileOfTheSet) {
  ASSERT_EQ(import(dir, headed).status, 0);
  for (const char* file : {"CARDS.DAT", "CARDX.DAT", "CARDX.SUM"}) {
    std::string data = ts_read_file(dir + "/" + file);
    for (const char* layout : {"comma", "vcard"}) {
      SCOPED_TRACE(std::string(file) + " " + layout);
      ChildRun r = run_cardset({"export", dir, "--layout", layout, "-o", dir + "/./" + file});
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_NE(r.output.find("is a file of the card file set"), std::string::npos) << r.output;
    }
    EXPECT_EQ(ts_read_file(dir + "/" + file), data);
  }
  ChildRun r = run_cardset({"export", dir, "--layout", "vcard", "-o", tmp.path + "/out.vcf"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(ts_read_file(tmp.path + "/out.vcf"), export_set(dir, "vcard"));
  EXPECT_EQ(run_cardset({"export", dir, "--layout", "fancy"}).status, 2);
}

// Card bytes of the record at slot i of the card data file.
long slot_position(int i) { return 342 + 342L * i; }

// check's first line says where the set lies; the GlusterFS test covers a share.
TEST_F(CardsetCommands, CheckNamesTheFileSystem) {
  ChildRun r = run_cardset({"check", dir});
  ASSERT_EQ(r.status, 0) << r.output;
  std::string first = r.output.substr(0, r.output.find('\n'));
  EXPECT_EQ(first.compare(0, 10, "stored on "), 0) << first;
  EXPECT_NE(first.find(", a local file system"), std::string::npos) << first;
}

// Folder syncs as the file layer made them: their results, in order.
std::vector<int> dir_syncs;
int recording_sync_dir(int dir_fd) {
  int rc = os_posix_ops.sync_dir(dir_fd);
  dir_syncs.push_back(rc);
  return rc;
}

// The new index files are renamed over the old ones; the folder that holds
// the new names must then reach the disk too.
TEST_F(CardsetCommands, RebuildSyncsTheFolderOfItsRenames) {
  ASSERT_EQ(import(dir, headed).status, 0);
  OsFileOps recording = os_posix_ops;
  recording.sync_dir = recording_sync_dir;
  dir_syncs.clear();
  os_file_ops = &recording;
  std::fflush(stdout);
  int status = cs_rebuild({dir});
  os_file_ops = &os_posix_ops;
  ASSERT_EQ(status, 0);
  ASSERT_FALSE(dir_syncs.empty());
  EXPECT_EQ(dir_syncs.back(), 0) << "the last folder sync failed with " << -dir_syncs.back();
}

TEST_F(CardsetCommands, RebuildMakesALostIndexAgain) {
  ASSERT_EQ(import(dir, headed).status, 0);
  std::string before = export_set(dir, "comma");
  // An index with its root and key count gone.
  std::string index = ts_read_file(dir + "/CARDS.IDX");
  std::memset(&index[20], 0, 4);
  std::memset(&index[40], 0, 4);
  ts_write_file(dir + "/CARDS.IDX", index);
  EXPECT_EQ(export_set(dir, "comma"), "\r\n");
  ChildRun r = run_cardset({"rebuild", dir});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("3 keys in 2 index files"), std::string::npos) << r.output;
  EXPECT_EQ(export_set(dir, "comma"), before);
  size_t files = 0;  // no scratch file is left beside the set's own
  for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 9u);  // the parameter file, the set's files, their checks and change counter

  r = run_cardset({"stats", dir});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("3 live, 0 free"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("index 1: 3 keys, key length 10, depth 1, 1 nodes"), std::string::npos)
      << r.output;
}

// The second card made a copy of the first, with other notes: two live
// records with one key, of which the index leads to the first.
void plant_copy(const std::string& dir) {
  std::string data = ts_read_file(dir + "/CARDS.DAT");
  data.replace(size_t(slot_position(1)), 342, data, size_t(slot_position(0)), 342);
  data[size_t(slot_position(1)) + 200] = 'x';  // notes_2
  ts_write_file(dir + "/CARDS.DAT", data);
}

std::vector<std::string> recovery_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("RECOVERED-", 0) == 0) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Two live records with one key: the one the index leads to stays, the other
// goes to a recovery file beside the set and its slot is freed.
TEST_F(CardsetCommands, RebuildRecoversTheCollidingRecordTheIndexDoesNotReach) {
  ASSERT_EQ(import(dir, headed).status, 0);
  plant_copy(dir);
  ChildRun r = run_cardset({"rebuild", dir});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("record 684 is found by none of its keys"), std::string::npos)
      << r.output;
  std::vector<std::string> recovered = recovery_files(dir);
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_NE(r.output.find(recovered[0]), std::string::npos) << r.output;
  EXPECT_EQ(recovered[0].size() - recovered[0].rfind("RECOVERED-"),
            std::string("RECOVERED-20261225-031522.csv").size());

  // The copy is in the file, in the columns of the CSV export.
  std::string kept = export_set(dir, "csv");
  std::string text = ts_read_file(recovered[0]);
  size_t header_end = text.find('\n') + 1;
  EXPECT_EQ(text.substr(0, header_end), kept.substr(0, kept.find('\n') + 1));
  std::string row = text.substr(header_end);
  EXPECT_NE(row.find("x"), std::string::npos) << row;
  EXPECT_EQ(kept.find(row), std::string::npos) << "the recovered copy is still in the set";
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 3);  // header and the two others

  r = run_cardset({"check", dir});
  EXPECT_EQ(r.status, 0) << r.output;
  r = run_cardset({"stats", dir});
  EXPECT_NE(r.output.find("2 live, 1 free"), std::string::npos) << r.output;
  // A second rebuild finds nothing to recover and makes no file.
  r = run_cardset({"rebuild", dir});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("RECOVERED-"), std::string::npos) << r.output;
}

// Links planted at the recovery file's names for the next seconds are
// neither followed nor replaced: the file gets a name of its own.
TEST_F(CardsetCommands, RebuildRecoveryFileFollowsNoPlantedLink) {
  ASSERT_EQ(import(dir, headed).status, 0);
  plant_copy(dir);
  std::string victim = tmp.path + "/victim";
  ts_write_file(victim, "private\n");
  std::vector<std::string> planted;
  for (int s = 0; s < 5; ++s) {
    std::time_t t = std::time(nullptr) + s;
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[64];
    std::strftime(name, sizeof name, "/RECOVERED-%Y%m%d-%H%M%S.csv", &tm);
    ASSERT_EQ(symlink(victim.c_str(), (dir + name).c_str()), 0);
    planted.push_back(dir + name);
  }
  ChildRun r = run_cardset({"rebuild", dir});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(ts_read_file(victim), "private\n");
  std::vector<std::string> made;
  for (const std::string& f : recovery_files(dir))
    if (std::find(planted.begin(), planted.end(), f) == planted.end()) made.push_back(f);
  ASSERT_EQ(made.size(), 1u) << r.output;
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(made[0])));
  EXPECT_NE(ts_read_file(made[0]).find("x"), std::string::npos);
  for (const std::string& f : planted) EXPECT_TRUE(std::filesystem::is_symlink(f)) << f;
}

// A set of 40-byte records, not cards: what rebuild cannot index is kept in
// the recovery file as the record's file, position and bytes.
TEST(CardsetRebuild, RecoversRecordsOfAnyLength) {
  TempDir tmp;
  std::string param = tmp.path + "/ORVANE.DDL";
  ts_write_file(param,
                "8 1 16 2\n0 LOCKS.DAT 16 0 1 0\n2 DATA.DAT 40 4000 1 1\n"
                "1 DATA.IDX 4 0 0 0 4096 1 0 32 1\n0 4 0\n");
  ASSERT_EQ(run_cardset({"make", param}).status, 0);
  ASSERT_EQ(isam_open(param.c_str()), 0);
  static char records[3][40];
  for (int i = 0; i < 3; ++i) {
    std::memset(records[i], 'a' + i, sizeof records[i]);
    ASSERT_EQ(isam_add_record(2, records[i]), 0);
  }
  ASSERT_EQ(isam_close(), 0);
  std::string data = ts_read_file(tmp.path + "/DATA.DAT");
  data.replace(104, 40, std::string(40, 'a'));  // the second record becomes a copy of the first
  ts_write_file(tmp.path + "/DATA.DAT", data);
  ChildRun r = run_cardset({"rebuild", tmp.path});
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<std::string> files = recovery_files(tmp.path);
  ASSERT_EQ(files.size(), 1u) << r.output;
  std::string bytes;
  for (int i = 0; i < 40; ++i) bytes += "61";
  EXPECT_EQ(ts_read_file(files[0]), "file,position,record\r\nDATA.DAT,104," + bytes + "\r\n");
  EXPECT_EQ(run_cardset({"check", tmp.path}).status, 0);
}

TEST_F(CardsetCommands, RebuildWaitsForTheSetToBeAlone) {
  ASSERT_EQ(isam_open((dir + "/ORVANE.DDL").c_str()), 0);
  ChildRun r = run_cardset({"rebuild", dir});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("open in another program"), std::string::npos) << r.output;
  EXPECT_EQ(isam_close(), 0);
  EXPECT_EQ(run_cardset({"rebuild", dir}).status, 0);
}

}  // namespace
