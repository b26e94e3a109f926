// The extended records of a set as the shell tool sees them: a set made
// before them upgraded, and check, rebuild and dump on records that no card
// picks or that are damaged.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "card_ext.h"
#include "cardset.h"
#include "isam.h"
#include "set_fixture.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A set as init made them before the extended records.
void make_old_set(const std::string& dir) {
  std::filesystem::create_directories(dir);
  // The parameter text made with false does not name the extended files, so make creates a set
  // without them. A failed ASSERT leaves just this helper; the calling test goes on.
  ASSERT_TRUE(ts_write_file(dir + "/ORVANE.DDL", cs_param_text(false)));
  ChildRun r = run_cardset({"make", dir + "/ORVANE.DDL"});
  ASSERT_EQ(r.status, 0) << r.output;
}

// Adds, in this process, a card with an extended record.
void add_with_record(const std::string& dir, uint16_t number, const CardExt& ext) {
  ASSERT_EQ(isam_open((dir + "/ORVANE.DDL").c_str()), 0);
  // The number is also passed as the serial, which is how a test later recognizes the card: number
  // 10 shows up as "serial 10" in its note.
  CardRecord c = test_card(0, number, number);
  EXPECT_EQ(card_ext_add(&c, ext), 0);
  EXPECT_EQ(isam_close(), 0);
}

CardExt nickname(const char* name) {
  CardExt e;
  // An item is its kind, its type and its value. A nickname has no type, while a phone or mail
  // item may carry one such as "fax" or "home".
  e.items.push_back({CX_NICKNAME, "", name});
  return e;
}

// The suffix must be four characters long, such as ".vcf", because exactly the last four of the
// name are compared. Directory order is unspecified, so callers take the first path after checking
// that there is just one.
std::vector<std::string> recovered(const std::string& dir, const char* suffix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.compare(0, 10, "RECOVERED-") == 0 && name.size() > 4 &&
        name.compare(name.size() - 4, 4, suffix) == 0)
      out.push_back(e.path().string());
  }
  return out;
}

TEST(Upgrade, OlderSetGainsTheFilesOnceAndKeepsItsCards) {
  TempDir tmp;
  std::string dir = tmp.path + "/old";
  make_old_set(dir);
  ASSERT_EQ(isam_open((dir + "/ORVANE.DDL").c_str()), 0);
  // The set is open, yet its parameter file names no extended files, so the extended module
  // reports itself not ready.
  EXPECT_FALSE(card_ext_ready());
  // Until then a change through the extended card changes the card alone.
  CardRecord c = test_card(0, 10, 1);
  EXPECT_EQ(card_ext_add(&c, nickname("Annie")), 0);
  EXPECT_EQ(isam_close(), 0);
  // Both files are read after the close and kept, to prove at the end that no upgrade run changed
  // a byte of them.
  std::string cards = ts_read_file(dir + "/CARDS.DAT"), index = ts_read_file(dir + "/CARDS.IDX");

  // Another program on the set: upgrade needs it alone.
  ChildRun busy = ts_run_in_child([&] {
    if (isam_open((dir + "/ORVANE.DDL").c_str()) != 0) return 1;
    ChildRun r = run_cardset({"upgrade", dir});
    std::printf("%s", r.output.c_str());
    isam_close();
    return r.status;
  });
  EXPECT_EQ(busy.status, 1);
  EXPECT_TRUE(contains(busy.output, "upgrade needs it alone")) << busy.output;

  // A cut-off run left an empty file of the new ones: it is made again. A
  // file of that name that is not an empty one is never overwritten.
  ChildRun r = run_cardset({"upgrade", dir});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "upgraded: " + dir + "/CARDX.DAT, " + dir + "/CARDX.IDX and " +
                                     dir + "/CARDX.SUM made"))
      << r.output;
  EXPECT_EQ(ts_read_file(dir + "/CARDX.SUM"), "");  // the new data file's record checks
  std::string made = ts_read_file(dir + "/CARDX.DAT");
  // Putting the old parameter text back while the new files stay gives the state of a run cut off
  // before it switched the set over. The files are still empty, so the next upgrade succeeds.
  ASSERT_TRUE(ts_write_file(dir + "/ORVANE.DDL", cs_param_text(false)));
  ASSERT_EQ(run_cardset({"upgrade", dir}).status, 0);
  ASSERT_TRUE(ts_write_file(dir + "/ORVANE.DDL", cs_param_text(false)));
  // Nine extra bytes make the file differ from a freshly made one. Upgrade must then stop with
  // status 1 and leave those bytes alone; once the made content is restored below, it goes through
  // again.
  ASSERT_TRUE(ts_write_file(dir + "/CARDX.DAT", made + "someone's"));
  r = run_cardset({"upgrade", dir});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.output, "not overwritten")) << r.output;
  EXPECT_EQ(ts_read_file(dir + "/CARDX.DAT"), made + "someone's");
  ASSERT_TRUE(ts_write_file(dir + "/CARDX.DAT", made));
  ASSERT_EQ(run_cardset({"upgrade", dir}).status, 0);

  // The parameter file now names the extended files, which is what makes the second upgrade below
  // find nothing to do.
  EXPECT_EQ(ts_read_file(dir + "/ORVANE.DDL"), cs_param_text(true));
  EXPECT_EQ(ts_read_file(dir + "/CARDS.DAT"), cards) << "the cards' own files stay as they were";
  EXPECT_EQ(ts_read_file(dir + "/CARDS.IDX"), index);
  r = run_cardset({"upgrade", dir});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.output, "nothing to do")) << r.output;
  EXPECT_EQ(run_cardset({"check", dir}).status, 0);

  // Now the record is kept with the card.
  add_with_record(dir, 20, nickname("Bobby"));
  CardMap m;
  std::string error;
  ASSERT_TRUE(read_set(dir, &m, &error)) << error;
  ASSERT_EQ(m.size(), 2u);
  // Offset 342 skips the card's own bytes, and what follows is its extended record. For a card
  // without one the rest is empty. The test does not rely on which of the two cards comes first in
  // the map, so it looks at both.
  EXPECT_TRUE(contains(m.begin()->second.substr(342), "Bobby") ||
              contains(std::next(m.begin())->second.substr(342), "Bobby"));
}

// Before the upgrade an import refuses nothing: what the card cannot hold is
// cut or left out, each with a warning naming the upgrade. After it the same
// file merged in gives the whole contact, each number once.
TEST(Upgrade, OlderSetImportsEveryContactAndKeepsItWholeOnceUpgraded) {
  TempDir tmp;
  std::string dir = tmp.path + "/old", file = tmp.path + "/ann.vcf";
  make_old_set(dir);
  // The contact has one value of each sort: a last name too long for its field, a number its field
  // cannot hold, a number that fits, and a nickname, for which the older set has no place.
  ASSERT_TRUE(ts_write_file(file,
                            "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Wolfeschlegelsteinhausen;Ann;;;\r\n"
                            "TEL;TYPE=CELL:+48 601 234 567\r\nTEL;TYPE=WORK:613-555-0101\r\n"
                            "NICKNAME:Annie\r\nEND:VCARD\r\n"));
  ChildRun r = run_cardset({"import", dir, file});
  EXPECT_EQ(r.status, 0) << r.output;
  // The last name keeps 19 of its 24 characters. The three warnings are that one cut and the two
  // values left out, the mobile number and the nickname. The card is still added, and the status
  // stays 0.
  for (const char* said :
       {"warning: last_name \"Wolfeschlegelsteinhausen\" cut to \"Wolfeschlegelsteinh\" "
        "(cardset upgrade gives the set what keeps it)",
        "warning: number_1 \"+48 601 234 567\" left out: its field cannot hold it (cardset "
        "upgrade",
        "warning: Nickname left out (cardset upgrade",
        "1 card added, 0 updated, 0 already present, 0 refused, 3 warnings, 1 value cut, 2 "
        "values left out"})
    EXPECT_TRUE(contains(r.output, said)) << said << "\n" << r.output;

  ASSERT_EQ(run_cardset({"upgrade", dir}).status, 0);
  // The stored card has the shortened name, yet the full contact must be matched to it: one card
  // updated, none added. The merge also must not repeat the work number the card already held.
  r = run_cardset({"import", dir, file, "--update"});
  EXPECT_TRUE(contains(r.output, "0 cards added, 1 updated, 0 already present")) << r.output;
  r = run_cardset({"export", dir, "--layout", "vcard"});
  // The + 2 steps over the line break, so the text starts at N: and leaves out the UID before it.
  // Cutting at REV: leaves out the stamp, which depends on when the test runs.
  std::string whole = r.output.substr(r.output.find("\r\nN:") + 2);
  whole = whole.substr(0, whole.find("REV:"));
  EXPECT_EQ(whole,
            "N:Wolfeschlegelsteinhausen;Ann;;;\r\nFN:Ann Wolfeschlegelsteinhausen\r\n"
            "NICKNAME:Annie\r\nTEL;TYPE=CELL:+48 601 234 567\r\nTEL;TYPE=WORK:613-555-0101\r\n");
  // Without --update the same file now counts as already present, so the merged card is recognized
  // as equal to the whole contact.
  r = run_cardset({"import", dir, file});
  EXPECT_TRUE(contains(r.output, "0 cards added, 0 updated, 1 already present")) << r.output;
}

TEST(ExtendedChecks, RecordsNoCardPicksAreReportedRecoveredAndRemoved) {
  TempDir tmp;
  std::string dir = tmp.path + "/set";
  make_card_set(dir, 128);
  add_with_record(dir, 10, nickname("Orphan"));
  add_with_record(dir, 20, nickname("Kept"));
  // A program that knows only the card deletes card 10.
  ASSERT_EQ(isam_open((dir + "/ORVANE.DDL").c_str()), 0);
  // The probe has another serial than the stored card and still finds it, so the serial is not
  // part of the key.
  CardRecord probe = test_card(0, 10, 0), c;
  ASSERT_EQ(isam_read_eq(CARD_INDEX, card_key_of(probe).data(), &c), 0);
  // This deletes through the plain record call, which leaves the extended record behind without
  // its card. That is the state the rest of the test examines.
  ASSERT_EQ(isam_delete_record(CARD_DATA_FILE), 0);
  ASSERT_EQ(isam_close(), 0);

  // One kind of finding is expected: the record of card 20, which still has its card, must not be
  // reported.
  CheckResult before = check_set(dir);
  EXPECT_EQ(before.status, 1) << before.output;
  ASSERT_EQ(before.kinds.size(), 1u) << before.output;
  EXPECT_TRUE(contains(before.kinds[0], "its card is gone")) << before.kinds[0];
  // Dump shows the leftover record with its contents but ends with status 0; reporting it as an
  // error is left to check.
  ChildRun dump = run_cardset({"dump", dir, "--extended"});
  EXPECT_EQ(dump.status, 0);
  EXPECT_TRUE(contains(dump.output, "its card is gone")) << dump.output;
  EXPECT_TRUE(contains(dump.output, "Nickname: Orphan")) << dump.output;

  ChildRun r = run_cardset({"rebuild", dir});
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<std::string> files = recovered(dir, ".vcf");
  ASSERT_EQ(files.size(), 1u) << r.output;
  std::string vcf = ts_read_file(files[0]);
  EXPECT_TRUE(contains(vcf, "NICKNAME:Orphan")) << vcf;
  // The card itself was deleted, so its note can come only from what was stored with the extended
  // record. That is why the recovery file holds a usable contact and not just a nickname.
  EXPECT_TRUE(contains(vcf, "NOTE:serial 10")) << "the card it was written with" << vcf;
  EXPECT_FALSE(contains(vcf, "Kept"));
  EXPECT_EQ(check_set(dir).status, 0);
  dump = run_cardset({"dump", dir, "--extended"});
  EXPECT_FALSE(contains(dump.output, "Orphan")) << dump.output;
  EXPECT_TRUE(contains(dump.output, "Nickname: Kept")) << dump.output;
  // The recovery file brings the contact back.
  r = run_cardset({"import", dir, files[0]});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "1 card added")) << r.output;
}

TEST(ExtendedChecks, DamagedRecordIsNamedAndItsCardKept) {
  TempDir tmp;
  std::string dir = tmp.path + "/set";
  make_card_set(dir, 128);
  CardExt big;
  // A value of 2500 characters spreads the record over several chunks, so that there is a second
  // chunk to damage. The nickname after it lets the test see that no part of a damaged record is
  // shown.
  big.items.push_back({CX_VCARD, "", "X-LONG:" + std::string(2500, 'z')});
  big.items.push_back({CX_NICKNAME, "", "Zed"});
  add_with_record(dir, 10, big);
  // A byte of the second chunk's payload goes bad.
  std::string data = ts_read_file(dir + "/CARDX.DAT");
  ASSERT_GT(data.size(), size_t(3 * CARD_EXT_RECORD));
  bool flipped = false;
  // The scan steps through the file one record length at a time and skips the first. Bytes 14 and
  // 15 hold the chunk's number, high byte first and counted from 0, so 0 and 1 mean the second
  // chunk. Flipping one bit at offset 500 changes the payload for certain, and the loop stops
  // after one hit.
  for (size_t at = CARD_EXT_RECORD; at + CARD_EXT_RECORD <= data.size() && !flipped;
       at += CARD_EXT_RECORD)
    if (data[at + 14] == 0 && data[at + 15] == 1) data[at + 500] ^= 0x20, flipped = true;
  // Without this check a change of the record layout would let the test go on with an undamaged
  // file.
  ASSERT_TRUE(flipped);
  ASSERT_TRUE(ts_write_file(dir + "/CARDX.DAT", data));

  CheckResult c = check_set(dir);
  EXPECT_EQ(c.status, 1);
  // Kinds have # in place of numbers, so findings that differ just in a number fall together.
  ASSERT_EQ(c.kinds.size(), 1u) << c.output;
  EXPECT_TRUE(contains(c.kinds[0], "damaged (chunk # fails its check)")) << c.kinds[0];
  // Readers show the card alone.
  CardMap m;
  std::string error;
  ASSERT_TRUE(read_set(dir, &m, &error)) << error;
  ASSERT_EQ(m.size(), 1u);
  // The size is exactly that of a card: one bad chunk drops the whole extended record, including
  // the items in chunks that are still good.
  EXPECT_EQ(m.begin()->second.size(), sizeof(CardRecord));

  ChildRun r = run_cardset({"rebuild", dir});
  ASSERT_EQ(r.status, 0) << r.output;
  // Rebuild takes the damaged record out of the set and writes a recovery file with the card's
  // note, after which check finds nothing more.
  ASSERT_EQ(recovered(dir, ".vcf").size(), 1u) << r.output;
  EXPECT_TRUE(contains(ts_read_file(recovered(dir, ".vcf")[0]), "NOTE:serial 10"));
  EXPECT_EQ(check_set(dir).status, 0);
  ASSERT_TRUE(read_set(dir, &m, &error)) << error;
  EXPECT_EQ(m.size(), 1u) << "the card itself stays";
}

}  // namespace

namespace {

// A contact whose values the card cannot hold, stored through the module as
// the import stores them.
void put_contact(CardRecord* c, CardExt* e) {
  *c = test_card(0, 77, 1);
  // The names, numbers, street and email go through the module's setter, which gets both the card
  // and the extended record. The last name, the mobile number and the street are more than their
  // fields can take, while the second number fits.
  card_ext_set_value(c, e, CX_LAST, "Wolfeschlegelsteinhausen");
  card_ext_set_value(c, e, CX_FIRST, "Hubert");
  card_ext_set_value(c, e, CX_NUMBER_1, "+48 601 234 567", "cell");
  card_ext_set_value(c, e, CX_NUMBER_2, "613-555-0144");
  // Four lines meet three address columns, so the last two lines have to share the third one in
  // the csv export.
  card_ext_set_value(c, e, CX_STREET, "1 Main St\nSuite 4\nBuilding 2\nFloor 3");
  card_ext_set_value(c, e, CX_EMAIL, "hubert.wolfeschlegelsteinhausen@example.org");
  // These items are put straight into the extended record and never touch the card, so the layouts
  // that write the card alone must not show them.
  e->items.push_back({CX_TEL, "fax", "+1 613 555 0199"});
  e->items.push_back({CX_MAIL, "home", "hw@example.net"});
  e->items.push_back({CX_COUNTRY, "", "Canada"});
  e->items.push_back({CX_NICKNAME, "", "Hub"});
  e->items.push_back({CX_BIRTHDAY, "", "1980-04-01"});
  e->items.push_back({CX_URL, "work", "https://example.org/hub"});
  // This item is a complete vCard line that comes back unchanged in the vCard export.
  e->items.push_back({CX_VCARD, "", "X-SOCIAL;TYPE=mastodon:@hub@example.social"});
  // A UID that came with the contact takes the place of the generated card- one, both in the vCard
  // and in the LDIF dn.
  e->items.push_back({CX_UID, "", "urn:uuid:6f1c2a1e-0000-4000-8000-000000000001"});
}

TEST(ExtendedExport, VcardLdifAndCsvWriteTheWholeContactTheOthersTheCard) {
  TempDir tmp;
  std::string with = tmp.path + "/with", alone = tmp.path + "/alone";
  make_card_set(with, 2048);
  make_card_set(alone, 2048);
  CardRecord c;
  CardExt e;
  put_contact(&c, &e);
  ASSERT_EQ(isam_open((with + "/ORVANE.DDL").c_str()), 0);
  ASSERT_EQ(card_ext_add(&c, e), 0);
  ASSERT_EQ(isam_close(), 0);
  ASSERT_EQ(isam_open((alone + "/ORVANE.DDL").c_str()), 0);
  // The same card goes into the second set through the plain record call, so the two sets differ
  // in the extended record alone. Equal output from both then proves that a layout ignores that
  // record.
  ASSERT_EQ(isam_add_record(CARD_DATA_FILE, &c), 0);
  ASSERT_EQ(isam_close(), 0);
  // Without -o the export goes to the command's output, which is returned here. The options are
  // placed behind the command and the set.
  auto exported = [](const std::string& set, std::vector<std::string> how) {
    how.insert(how.begin(), {"export", set});
    ChildRun r = run_cardset(how);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  };
  for (const char* layout : {"ascii", "comma", "mail"})
    EXPECT_EQ(exported(with, {"--layout", layout}), exported(alone, {"--layout", layout}))
        << layout;

  std::string vcard = exported(with, {"--layout", "vcard"});
  // Each line is looked for separately, so their order is not tested. The street's line breaks
  // must appear as the two characters \n, and the second number, which has no type of its own,
  // goes out as HOME.
  for (const char* line :
       {"UID:urn:uuid:6f1c2a1e-0000-4000-8000-000000000001\r\n",
        "N:Wolfeschlegelsteinhausen;Hubert;;;\r\n", "FN:Hubert Wolfeschlegelsteinhausen\r\n",
        "NICKNAME:Hub\r\n", "ADR:;;1 Main St\\nSuite 4\\nBuilding 2\\nFloor 3;;;;Canada\r\n",
        "TEL;TYPE=CELL:+48 601 234 567\r\n", "TEL;TYPE=HOME:613-555-0144\r\n",
        "TEL;TYPE=FAX:+1 613 555 0199\r\n", "EMAIL:hubert.wolfeschlegelsteinhausen@example.org\r\n",
        "EMAIL;TYPE=HOME:hw@example.net\r\n", "URL;TYPE=WORK:https://example.org/hub\r\n",
        "BDAY:1980-04-01\r\n", "X-SOCIAL;TYPE=mastodon:@hub@example.social\r\n"})
    EXPECT_TRUE(contains(vcard, line)) << line << vcard;
  EXPECT_TRUE(contains(exported(with, {"--layout", "vcard", "--vcard-version", "4.0"}),
                       "TEL;VALUE=text;TYPE=CELL:+48 601 234 567\r\n"));

  std::string ldif = exported(with, {"--layout", "ldif"});
  // LDIF has a separate attribute for each type: cell becomes mobile, fax becomes
  // facsimileTelephoneNumber, and the second address becomes mozillaSecondEmail. The birthday
  // 1980-04-01 is split into year 1980, month 04 and day 01.
  for (const char* line :
       {"dn: uid=urn:uuid:6f1c2a1e-0000-4000-8000-000000000001\r\n",
        "sn: Wolfeschlegelsteinhausen\r\n", "mozillaNickname: Hub\r\n",
        "mail: hubert.wolfeschlegelsteinhausen@example.org\r\n",
        "mozillaSecondEmail: hw@example.net\r\n", "c: Canada\r\n", "mobile: +48 601 234 567\r\n",
        "homePhone: 613-555-0144\r\n", "facsimileTelephoneNumber: +1 613 555 0199\r\n",
        "mozillaWorkUrl: https://example.org/hub\r\n", "birthyear: 1980\r\n", "birthmonth: 04\r\n",
        "birthday: 01\r\n"})
    EXPECT_TRUE(contains(ldif, line)) << line << ldif;

  // The first two street lines get their own columns, and the rest stays together in the third,
  // quoted because of its line break. The mobile number stands whole in the first number column
  // although the card's field cannot hold it.
  std::string csv = exported(with, {"--layout", "csv"});
  EXPECT_TRUE(contains(csv,
                       "Hubert,Wolfeschlegelsteinhausen,Company 77,1 Main St,Suite 4,"
                       "\"Building 2\nFloor 3\",,,,+48 601 234 567,613-555-0144,"))
      << csv;
}

}  // namespace
