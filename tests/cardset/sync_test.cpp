// `cardset sync DIR VDIR`: both sides' changes carried, conflicts that lose
// nothing, the folder's files that are not ours left alone, one folder for
// one set, two syncs at once, killed syncs run again, and the round trip
// through a CardDAV server with vdirsyncer and khard on the folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "card_ext.h"
#include "cardset.h"
#include "cs_sync.h"
#include "isam.h"
#include "set_fixture.h"

namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

std::string vcard(const std::string& uid, const std::string& first, const std::string& last,
                  const std::string& more = "") {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nN:" + last + ";" + first +
         ";;;\r\nFN:" + first + " " + last + "\r\n" + more + "END:VCARD\r\n";
}

// The contacts of a vCard text by UID, each its own text.
std::map<std::string, std::string> by_uid(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while ((at = text.find("BEGIN:VCARD", at)) != std::string::npos) {
    size_t end = text.find("END:VCARD", at);
    std::string card = text.substr(at, end - at);
    size_t u = card.find("\nUID:");
    std::string uid = u == std::string::npos ? "" : card.substr(u + 5, card.find('\r', u) - u - 5);
    EXPECT_FALSE(out.count(uid)) << "a UID twice: " << uid;
    out[uid] = card;
    at = end;
  }
  return out;
}

struct Sync : ::testing::Test {
  TempDir tmp;
  std::string dir = tmp.path + "/set", vdir = tmp.path + "/vdir";
  void SetUp() override {
    ASSERT_EQ(run_cardset({"init", dir}).status, 0);
    std::ofstream(tmp.path + "/start.vcf")
        << vcard("ann-1", "Ann", "Archer", "TEL;TYPE=WORK:+1 613 555 0101\r\n")
        << vcard("bob-2", "Bob", "Baker", "EMAIL:bob@example.com\r\n")
        << vcard("cy-3", "Cy", "Cooper", "NOTE:first note\r\n");
    ASSERT_EQ(run_cardset({"import", dir, tmp.path + "/start.vcf"}).status, 0);
  }
  ChildRun sync(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"sync", dir, vdir};
    args.insert(args.end(), more.begin(), more.end());
    return run_cardset(args);
  }
  // The folder's contacts' files by name.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(vdir)) {
      std::string name = e.path().filename().string();
      if (name[0] != '.') out[name] = ts_read_file(e.path().string());
    }
    return out;
  }
  std::map<std::string, std::string> folder_contacts() const {
    std::string all;
    for (const auto& [name, text] : files())
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".vcf") == 0) all += text;
    return by_uid(all);
  }
  std::map<std::string, std::string> set_contacts() const {
    ChildRun r = run_cardset({"export", dir, "--layout", "vcard"});
    EXPECT_EQ(r.status, 0) << r.output;
    return by_uid(r.output);
  }
  std::string file_of(const std::string& uid) const {
    for (const auto& [name, text] : files())
      if (contains(text, "\nUID:" + uid + "\r\n")) return vdir + "/" + name;
    return "";
  }
  // Changes the card of the UID in the set as a user of the card program
  // would: its notes replaced, or the card deleted.
  void change_card(const std::string& uid, const std::string& note, bool remove = false) {
    ASSERT_EQ(isam_open((dir + "/ORVANE.DDL").c_str()), 0);
    static CardRecord card;
    bool found = false;
    for (int r = isam_read_first(CARD_INDEX, &card); r == 0 && !found;
         r = isam_read_next(CARD_INDEX, &card)) {
      CardExt ext;
      ASSERT_EQ(card_ext_read(&card, &ext), 0);
      const CardExtItem* u = card_ext_find(ext, CX_UID);
      if (!u || u->value != uid) continue;
      found = true;
      static CardRecord shown;
      shown = card;
      if (remove) {
        EXPECT_EQ(card_ext_delete(shown, ext), 0);
        break;
      }
      CardExt changed = ext;
      static CardRecord now;  // the engine keeps its address
      now = card;
      card_ext_set_value(&now, &changed, CX_NOTES, note);
      EXPECT_EQ(card_ext_rewrite(shown, ext, &now, changed), 0);
      break;
    }
    EXPECT_TRUE(found) << uid;
    EXPECT_EQ(isam_close(), 0);
  }
  std::vector<std::string> recovered() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().compare(0, 10, "RECOVERED-") == 0)
        out.push_back(e.path().string());
    return out;
  }
  void expect_same_contacts() const {
    auto set = set_contacts(), folder = folder_contacts();
    std::set<std::string> a, b;
    for (const auto& c : set) a.insert(c.first);
    for (const auto& c : folder) b.insert(c.first);
    EXPECT_EQ(a, b);
  }
};

const char* const NOTHING = "0 added, 0 changed, 0 deleted; ";

TEST_F(Sync, EachSidesChangesAreCarriedAndTheNextRunHasNothingToDo) {
  ChildRun r = sync();
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, ": 3 added, 0 changed, 0 deleted; 0 conflicts")) << r.output;
  auto names = files();
  EXPECT_TRUE(names.count("ann-1.vcf") && names.count("bob-2.vcf") && names.count("cy-3.vcf"));

  // In the folder: a rename and a new nickname for Ann (the same UID), a
  // contact made elsewhere under a name of its own, Bob's file removed.
  std::string ann = ts_read_file(vdir + "/ann-1.vcf");
  ann.replace(ann.find("N:Archer;Ann"), 12, "N:Fletcher;Ann");
  ann.replace(ann.find("FN:Ann Archer"), 13, "FN:Ann Fletcher");
  ann.insert(ann.find("END:VCARD"), "NICKNAME:Annie\r\n");
  ASSERT_TRUE(ts_write_file(vdir + "/ann-1.vcf", ann));
  ASSERT_TRUE(ts_write_file(vdir + "/Phone 7.vcf", vcard("0f3c-uuid", "Zo\xC3\xAB",
                                                         "\xC5\x81\xC3\xB3"
                                                         "dzka")));
  fs::remove(vdir + "/bob-2.vcf");
  // In the set: Cy's note changed, and a card added by an import.
  change_card("cy-3", "second note");
  // A UID that is no plain file name gets a name made from it.
  std::ofstream(tmp.path + "/more.vcf")
      << vcard("dee-4", "Dee", "Dunn") << vcard("../up/there", "Eve", "Evans");
  ASSERT_EQ(run_cardset({"import", dir, tmp.path + "/more.vcf"}).status, 0);

  r = sync();
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "ORVANE.DDL: 1 added, 1 changed, 1 deleted; " + vdir +
                                     ": 2 added, 1 changed, 0 deleted; 0 conflicts"))
      << r.output;
  EXPECT_FALSE(fs::exists(tmp.path + "/up"));
  std::string eve = file_of("../up/there");
  EXPECT_EQ(eve.compare(0, vdir.size() + 5, vdir + "/uid-"), 0) << eve;
  auto set = set_contacts();
  ASSERT_EQ(set.size(), 5u);
  EXPECT_TRUE(contains(set["ann-1"], "N:Fletcher;Ann;")) << set["ann-1"];
  EXPECT_TRUE(contains(set["ann-1"], "NICKNAME:Annie")) << set["ann-1"];
  EXPECT_TRUE(contains(set["0f3c-uuid"],
                       "N:\xC5\x81\xC3\xB3"
                       "dzka;Zo\xC3\xAB;"))
      << set["0f3c-uuid"];
  EXPECT_FALSE(set.count("bob-2"));
  names = files();
  EXPECT_TRUE(names.count("Phone 7.vcf")) << "a file made elsewhere keeps its name";
  EXPECT_TRUE(contains(names["cy-3.vcf"], "NOTE:second note"));
  EXPECT_TRUE(names.count("dee-4.vcf"));
  expect_same_contacts();

  // The memory is the set's own engine files: a rebuild keeps it.
  ASSERT_EQ(run_cardset({"rebuild", dir}).status, 0);
  EXPECT_EQ(run_cardset({"check", dir}).status, 0);
  r = sync();
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, std::string(NOTHING) + vdir + ": " + NOTHING + "0 conflicts"))
      << r.output;

  // An export into the synced folder writes each contact's own file again,
  // never a second one.
  std::set<std::string> before, after;
  for (const auto& f : files()) before.insert(f.first);
  ASSERT_EQ(run_cardset({"export", dir, "--layout", "vcard", "--dir", vdir}).status, 0);
  for (const auto& f : files()) after.insert(f.first);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(contains(sync().output, "0 conflicts"));
  expect_same_contacts();
}

// Beside an import adding cards, the sync changes only what it reports: every
// card the import added is there after it, and goes out once.
TEST_F(Sync, BesideAnImportNothingIsLostOrTwice) {
  ASSERT_EQ(sync().status, 0);
  std::string many;
  for (int i = 0; i < 120; ++i)
    many += vcard("many-" + std::to_string(i), "M" + std::to_string(i), "Many");
  ASSERT_TRUE(ts_write_file(tmp.path + "/many.vcf", many));
  pid_t import = ts_start_child([&] {
    return run_cardset({"import", dir, tmp.path + "/many.vcf"}).status;
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sync().status, 0);
  EXPECT_EQ(ts_wait_child(import).status, 0);
  ASSERT_EQ(sync().status, 0);
  EXPECT_EQ(set_contacts().size(), 123u);
  EXPECT_EQ(folder_contacts().size(), 123u);
  EXPECT_EQ(files().size(), 123u);
}

// Both sides changed one contact: the later-seen change wins (both seen
// first by this run: the folder's), or the side --prefer names; the other
// version goes whole to a RECOVERED file that import reads.
TEST_F(Sync, AConflictKeepsTheLosingVersionInARecoveryFile) {
  struct Case {
    const char* prefer;
    bool set_wins;
  };
  for (const Case& c : {Case{"", false}, Case{"set", true}, Case{"vdir", false}}) {
    SCOPED_TRACE(c.prefer);
    TempDir round;
    dir = round.path + "/set";
    vdir = round.path + "/vdir";
    SetUp();
    ASSERT_EQ(sync().status, 0);
    change_card("cy-3", "the set's note");
    std::string cy = ts_read_file(vdir + "/cy-3.vcf");
    cy.replace(cy.find("NOTE:first note"), 15, "NOTE:the phone's note");
    ASSERT_TRUE(ts_write_file(vdir + "/cy-3.vcf", cy));

    ChildRun r = sync(*c.prefer ? std::vector<std::string>{"--prefer", c.prefer}
                                : std::vector<std::string>{});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "1 conflict, their losing versions in ")) << r.output;
    std::string winner = c.set_wins ? "the set's note" : "the phone's note";
    std::string loser = c.set_wins ? "the phone's note" : "the set's note";
    EXPECT_TRUE(contains(set_contacts()["cy-3"], "NOTE:" + winner));
    EXPECT_TRUE(contains(ts_read_file(vdir + "/cy-3.vcf"), "NOTE:" + winner));
    std::vector<std::string> kept = recovered();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(contains(r.output, kept[0].substr(kept[0].rfind('/') + 1))) << r.output;
    std::string other = round.path + "/other";
    ASSERT_EQ(run_cardset({"init", other}).status, 0);
    ASSERT_EQ(run_cardset({"import", other, kept[0]}).status, 0);
    ChildRun back = run_cardset({"export", other, "--layout", "vcard"});
    EXPECT_TRUE(contains(back.output, "NOTE:" + loser)) << back.output;
    EXPECT_TRUE(contains(sync().output, "0 conflicts"));
  }
}

// A change of the folder that could not reach the set (another user held the
// card) is dated by the run that first saw it: the set's change made after it
// is the later one and wins.
TEST_F(Sync, TheChangeSeenLaterWinsAConflict) {
  ASSERT_EQ(sync().status, 0);
  std::string cy = ts_read_file(vdir + "/cy-3.vcf");
  cy.replace(cy.find("NOTE:first note"), 15, "NOTE:the phone's note");
  ASSERT_TRUE(ts_write_file(vdir + "/cy-3.vcf", cy));
  ASSERT_EQ(isam_open((dir + "/ORVANE.DDL").c_str()), 0);
  static CardRecord held;
  bool locked = false;
  ASSERT_EQ(isam_lock(ISAM_LOCK_ON), 0);
  for (int r = isam_read_first(CARD_INDEX, &held); r == 0; r = isam_read_next(CARD_INDEX, &held))
    if (std::string(held.first_name, 2) == "Cy") {
      locked = true;
      break;
    }
  ASSERT_TRUE(locked);
  // Held as a program that keeps the card while its user works on it.
  ASSERT_EQ(isam_lock(ISAM_LOCK_HOLD), 0);
  ChildRun r = sync();
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(contains(r.output, "another user is changing the card")) << r.output;
  isam_lock(ISAM_LOCK_OFF);
  ASSERT_EQ(isam_close(), 0);

  change_card("cy-3", "the set's later note");
  r = sync();
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "the set's version kept")) << r.output;
  EXPECT_TRUE(contains(ts_read_file(vdir + "/cy-3.vcf"), "NOTE:the set's later note"));
  ASSERT_EQ(recovered().size(), 1u);
  EXPECT_TRUE(contains(ts_read_file(recovered()[0]), "NOTE:the phone's note"));
}

// What the extended record cannot hold (a value over its limit) stays in the
// file as it was when the set's change rewrites the file.
TEST_F(Sync, AValueOverTheRecordsLimitStaysInTheFile) {
  ASSERT_EQ(sync().status, 0);
  std::string photo = "PHOTO;ENCODING=b;TYPE=JPEG:";
  for (size_t i = 0; photo.size() < (size_t(1) << 20) + 100000;) photo += i++ % 75 ? "A" : "\r\n ";
  photo += "\r\n";
  std::string cy = ts_read_file(vdir + "/cy-3.vcf");
  cy.insert(cy.find("END:VCARD"), photo + "NICKNAME:Cyc\r\n");
  ASSERT_TRUE(ts_write_file(vdir + "/cy-3.vcf", cy));
  ChildRun r = sync();
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "PHOTO is over the limit")) << r.output;
  EXPECT_TRUE(contains(set_contacts()["cy-3"], "NICKNAME:Cyc"));

  change_card("cy-3", "changed in the set");
  r = sync();
  ASSERT_EQ(r.status, 0) << r.output;
  std::string now = ts_read_file(vdir + "/cy-3.vcf");
  EXPECT_TRUE(contains(now, "NOTE:changed in the set"));
  EXPECT_TRUE(contains(now, "NICKNAME:Cyc"));
  EXPECT_TRUE(contains(now, photo)) << "the photo as it was";
  EXPECT_TRUE(contains(sync().output, std::string(NOTHING) + vdir + ": " + NOTHING));
}

// Deleted on one side and changed on the other: the contact stays, changed.
TEST_F(Sync, DeletedOnOneSideAndChangedOnTheOtherIsKeptChanged) {
  ASSERT_EQ(sync().status, 0);
  change_card("ann-1", "changed here");
  fs::remove(vdir + "/ann-1.vcf");
  std::string bob = ts_read_file(vdir + "/bob-2.vcf");
  bob.insert(bob.find("END:VCARD"), "NOTE:changed there\r\n");
  ASSERT_TRUE(ts_write_file(vdir + "/bob-2.vcf", bob));
  change_card("bob-2", "", true);

  ChildRun r = sync();
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "kept, changed")) << r.output;
  auto set = set_contacts();
  EXPECT_TRUE(contains(set["ann-1"], "NOTE:changed here"));
  EXPECT_TRUE(contains(set["bob-2"], "NOTE:changed there"));
  EXPECT_TRUE(contains(ts_read_file(vdir + "/ann-1.vcf"), "NOTE:changed here"));
  expect_same_contacts();
  EXPECT_TRUE(recovered().empty());
}

// Files that are not one contact's vCard, and files the run does not know
// as a contact's, are never changed or removed; --dry-run changes nothing.
TEST_F(Sync, FilesNotOursAreLeftAloneAndADryRunChangesNothing) {
  ASSERT_EQ(sync().status, 0);
  // Cy's own file now holds a second contact too: neither is taken in, and
  // Cy's card is not taken for one whose file was removed.
  std::string cy = ts_read_file(vdir + "/cy-3.vcf") + vcard("extra-9", "Ex", "Tra");
  ASSERT_TRUE(ts_write_file(vdir + "/cy-3.vcf", cy));
  std::map<std::string, std::string> planted = {
      {"notes.vcf", "just some text\n"},
      {"two.vcf", vcard("two-a", "Two", "A") + vcard("two-b", "Two", "B")},
      {"readme.txt", "not a contact's file\n"},
  };
  for (const auto& [name, text] : planted) ASSERT_TRUE(ts_write_file(vdir + "/" + name, text));
  change_card("ann-1", "", true);
  fs::remove(vdir + "/bob-2.vcf");

  std::map<std::string, std::string> set_files, folder_before = files();
  for (const auto& e : fs::directory_iterator(dir))
    set_files[e.path().filename().string()] = ts_read_file(e.path().string());
  ChildRun r = sync({"--dry-run"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "would delete in the folder: ann-1.vcf")) << r.output;
  EXPECT_TRUE(contains(r.output, "would delete in the set: Bob Baker")) << r.output;
  EXPECT_EQ(files(), folder_before);
  for (const auto& [name, bytes] : set_files)
    EXPECT_EQ(ts_read_file(dir + "/" + name), bytes) << name;

  r = sync();
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "notes.vcf: is not a vCard; left alone")) << r.output;
  EXPECT_TRUE(contains(r.output, "two.vcf: holds 2 contacts; left alone")) << r.output;
  EXPECT_TRUE(contains(r.output, "cy-3.vcf: holds 2 contacts; left alone")) << r.output;
  for (const auto& [name, text] : planted) EXPECT_EQ(ts_read_file(vdir + "/" + name), text);
  EXPECT_EQ(ts_read_file(vdir + "/cy-3.vcf"), cy);
  auto set = set_contacts();
  EXPECT_EQ(set.size(), 1u);
  EXPECT_TRUE(set.count("cy-3"));
}

// A folder that holds none of the contacts the last run saw there (not
// mounted, say) deletes nothing in the set.
TEST_F(Sync, AFolderEmptiedWholeDeletesNothing) {
  ASSERT_EQ(sync().status, 0);
  for (const auto& [name, text] : files()) fs::remove(vdir + "/" + name);
  auto before = set_contacts();
  ChildRun r = sync();
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(contains(r.output, "holds none of the 3 contacts the last sync saw")) << r.output;
  EXPECT_EQ(set_contacts(), before);
  EXPECT_TRUE(files().empty());
}

// A folder belongs to the set that first synced it: another set's sync or
// export into it is refused and changes nothing there.
TEST_F(Sync, AFolderBelongsToOneSet) {
  ASSERT_EQ(sync().status, 0);
  auto before = files();
  std::string other = tmp.path + "/other";
  ASSERT_EQ(run_cardset({"init", other, "--demo"}).status, 0);
  for (std::vector<std::string> args : {std::vector<std::string>{"sync", other, vdir},
                                        {"export", other, "--layout", "vcard", "--dir", vdir}}) {
    ChildRun r = run_cardset(args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "belongs to another set")) << r.output;
  }
  EXPECT_EQ(files(), before);
  EXPECT_EQ(sync().status, 0);
  // Nor is the set's own folder one to sync with.
  ChildRun r = run_cardset({"sync", dir, dir + "/."});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(contains(r.output, "is the set's own folder")) << r.output;
}

// A set made before the sync's memory is refused, changing nothing, until
// upgrade gives it the two files; its cards' files stay as they were.
TEST_F(Sync, ASetWithoutTheMemoryIsRefusedUntilUpgraded) {
  std::string param = cs_param_text(true);
  param.replace(0, param.find('\n'), "8 2 16 3");
  param.erase(param.find(CS_SYNC_PARAM_LINES));
  ASSERT_TRUE(ts_write_file(dir + "/ORVANE.DDL", param));
  for (const char* f : {"SYNC.DAT", "SYNC.IDX", "SYNC.SUM"}) fs::remove(dir + "/" + f);
  std::string cards = ts_read_file(dir + "/CARDS.DAT");
  ChildRun r = sync();
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(contains(r.output, "run cardset upgrade")) << r.output;
  EXPECT_FALSE(fs::exists(vdir));
  r = run_cardset({"upgrade", dir});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(
      contains(r.output, dir + "/SYNC.DAT, " + dir + "/SYNC.IDX and " + dir + "/SYNC.SUM made"))
      << r.output;
  EXPECT_EQ(ts_read_file(dir + "/ORVANE.DDL"), cs_param_text(true));
  EXPECT_EQ(ts_read_file(dir + "/CARDS.DAT"), cards);
  r = sync();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(files().size(), 3u);
  EXPECT_EQ(run_cardset({"check", dir}).status, 0);
}

// A folder on a full disk: the files that cannot be written are refused and
// stay as they were, and once there is room the next run carries them.
TEST_F(Sync, AFullDiskRefusesWhatItCannotWriteAndTheNextRunCarriesIt) {
  SmallDisk disk("256k");
  if (!disk.mounted) GTEST_SKIP() << "no small disk for this test: " << disk.why;
  vdir = disk.path + "/vdir";
  ASSERT_EQ(sync().status, 0);
  auto before = files();
  std::string filler = disk.path + "/filler";
  {
    std::ofstream fill(filler, std::ios::binary);
    std::string block(4096, 'f');
    while (fill.write(block.data(), std::streamsize(block.size())) && fill.flush()) {
    }
  }
  change_card("ann-1", "while the disk was full");
  std::string many;
  for (int i = 0; i < 20; ++i) many += vcard("full-" + std::to_string(i), "F", "Full");
  ASSERT_TRUE(ts_write_file(tmp.path + "/many.vcf", many));
  ASSERT_EQ(run_cardset({"import", dir, tmp.path + "/many.vcf"}).status, 0);

  ChildRun r = sync();
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(contains(r.output, ".vcf: write failed")) << r.output;
  auto now = files();
  for (const auto& [name, text] : before) EXPECT_EQ(now[name], text) << name;
  for (const auto& e : fs::directory_iterator(vdir))
    EXPECT_NE(e.path().filename().string().compare(0, 9, ".cardset-"), 0) << "a scratch file left";

  fs::remove(filler);
  r = sync();
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(ts_read_file(vdir + "/ann-1.vcf"), "NOTE:while the disk was full"));
  EXPECT_EQ(files().size(), 23u);
  expect_same_contacts();
}

// Two syncs at once: one waits for the other, and the folder's new contact
// comes in once.
TEST_F(Sync, TwoSyncsAtOnceAddNothingTwice) {
  ASSERT_EQ(sync().status, 0);
  ASSERT_TRUE(ts_write_file(vdir + "/new.vcf", vcard("new-5", "Nia", "North")));
  change_card("bob-2", "both ran");
  std::vector<pid_t> runs;
  for (int i = 0; i < 2; ++i) runs.push_back(ts_start_child([&] { return sync().status; }));
  for (pid_t p : runs) EXPECT_EQ(ts_wait_child(p).status, 0);
  auto set = set_contacts();
  EXPECT_EQ(set.size(), 4u);
  EXPECT_TRUE(contains(set["bob-2"], "NOTE:both ran"));
  EXPECT_EQ(files().size(), 4u);
  expect_same_contacts();
  EXPECT_TRUE(contains(sync().output, "0 conflicts"));
}

// A sync killed at any point, run again, ends with each contact once on
// both sides and every change of either side in it.
TEST_F(Sync, AKilledSyncRunAgainConverges) {
  std::mt19937 random(20270102);
  int rounds = stress_mode() ? 80 : 6;
  long run_us = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    TempDir place;
    dir = place.path + "/set";
    vdir = place.path + "/vdir";
    SetUp();
    ASSERT_EQ(sync().status, 0);
    for (int i = 0; i < 6; ++i) {
      std::string uid = "phone-" + std::to_string(i);
      ASSERT_TRUE(
          ts_write_file(vdir + "/" + uid + ".vcf", vcard(uid, "P" + std::to_string(i), "Q")));
    }
    fs::remove(vdir + "/ann-1.vcf");
    change_card("bob-2", "set side");
    std::string cy = ts_read_file(vdir + "/cy-3.vcf");
    cy.replace(cy.find("first note"), 10, "file side");
    ASSERT_TRUE(ts_write_file(vdir + "/cy-3.vcf", cy));

    std::string program = cardset_path();
    auto start = std::chrono::steady_clock::now();
    pid_t p = ts_start_child([&] {
      int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, 1);
      dup2(quiet, 2);
      execl(program.c_str(), program.c_str(), "sync", dir.c_str(), vdir.c_str(),
            static_cast<char*>(nullptr));
      return 127;
    });
    if (round == 0) {
      // The first run goes to its end, to measure one.
      EXPECT_EQ(ts_wait_child(p).status, 0);
      run_us = long(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count());
      continue;
    }
    // Anywhere in a run: from its start to as long as a whole run took.
    usleep(useconds_t(std::uniform_int_distribution<long>(0, run_us)(random)));
    kill(p, SIGKILL);
    ts_wait_child(p);
    ChildRun r = sync();
    ASSERT_EQ(r.status, 0) << r.output;
    r = sync();
    EXPECT_TRUE(contains(r.output, std::string(NOTHING) + vdir + ": " + NOTHING)) << r.output;
    auto set = set_contacts();
    EXPECT_EQ(set.size(), 8u);
    EXPECT_FALSE(set.count("ann-1"));
    EXPECT_TRUE(contains(set["bob-2"], "NOTE:set side"));
    EXPECT_TRUE(contains(set["cy-3"], "NOTE:file side"));
    expect_same_contacts();
  }
}

// ---- The round trip through a CardDAV server ----------------------------------------

// A command's standard output and error together.
Shell shell_both(const std::string& command) { return shell(command + " 2>&1"); }

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The server, on 127.0.0.1 with its own storage, stopped when the test ends.
struct Server {
  pid_t pid = -1;
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

const char* const python = "/usr/bin/python3";

// A phone's requests to the server: GET, PUT (the text on standard input), DELETE.
const char* const dav_script =
    "import sys, urllib.request\n"
    "base, op, href = sys.argv[1:4]\n"
    "body = sys.stdin.buffer.read() if op == 'PUT' else None\n"
    "r = urllib.request.Request(base + href, data=body, method=op,\n"
    "    headers={'Content-Type': 'text/vcard; charset=utf-8'})\n"
    "with urllib.request.urlopen(r) as resp: sys.stdout.write(resp.read().decode())\n";

TEST(SyncRoundTrip, ThroughACardDavServerWithVdirsyncerAndKhard) {
  if (shell_both(std::string(python) + " -c 'import radicale'").status != 0)
    GTEST_SKIP() << "radicale is not installed";
  if (shell_both("command -v vdirsyncer").status != 0)
    GTEST_SKIP() << "vdirsyncer is not installed";
  if (shell_both("command -v khard").status != 0) GTEST_SKIP() << "khard is not installed";
  TempDir tmp;
  std::string dir = tmp.path + "/set", vdir = tmp.path + "/vdir", store = tmp.path + "/store";
  int port = free_port();
  ASSERT_GT(port, 0);
  fs::create_directories(store + "/collection-root/test/book");
  std::ofstream(store + "/collection-root/test/book/.Radicale.props")
      << "{\"tag\": \"VADDRESSBOOK\"}";
  std::ofstream(tmp.path + "/radicale.conf")
      << "[server]\nhosts = 127.0.0.1:" << port << "\n[auth]\ntype = none\n[rights]\n"
      << "type = authenticated\n[storage]\nfilesystem_folder = " << store
      << "\n[logging]\nlevel = warning\n";
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/test/book/";
  std::ofstream(tmp.path + "/vdirsyncer.conf")
      << "[general]\nstatus_path = \"" << tmp.path << "/status/\"\n"
      << "[pair book]\na = \"local\"\nb = \"server\"\ncollections = null\n"
      << "[storage local]\ntype = \"filesystem\"\npath = \"" << vdir << "/\"\nfileext = \".vcf\"\n"
      << "[storage server]\ntype = \"carddav\"\nurl = \"" << base << "\"\n";
  std::ofstream(tmp.path + "/dav.py") << dav_script;
  std::ofstream(tmp.path + "/khard.conf")
      << "[addressbooks]\n[[book]]\npath = " << vdir
      << "\n[general]\ndefault_action = list\neditor = true\nmerge_editor = true\n";
  Server server;
  std::string config = tmp.path + "/radicale.conf";
  server.pid = ts_start_child([&] {
    execl(python, python, "-m", "radicale", "--config", config.c_str(),
          static_cast<char*>(nullptr));
    return 127;
  });
  for (int tries = 0; !accepts(port); ++tries) {
    ASSERT_EQ(waitpid(server.pid, nullptr, WNOHANG), 0) << "the server did not start";
    usleep(20000);
  }
  std::string vdirsyncer = "HOME=" + tmp.path + " vdirsyncer -c " + tmp.path + "/vdirsyncer.conf";
  std::string dav = std::string(python) + " " + tmp.path + "/dav.py " + base;
  auto server_cards = [&] {
    std::string all;
    for (const auto& e : fs::directory_iterator(store + "/collection-root/test/book"))
      if (e.path().extension() == ".vcf") all += ts_read_file(e.path().string());
    return by_uid(all);
  };

  // Upload.
  ASSERT_EQ(run_cardset({"init", dir, "--demo"}).status, 0);
  ChildRun r = run_cardset({"sync", dir, vdir});
  ASSERT_EQ(r.status, 0) << r.output;
  fs::create_directories(tmp.path + "/status");
  Shell s = shell_both("yes | " + vdirsyncer + " discover");
  ASSERT_EQ(s.status, 0) << s.output;
  s = shell_both(vdirsyncer + " sync");
  ASSERT_EQ(s.status, 0) << s.output;
  ASSERT_EQ(server_cards().size(), size_t(CS_DEMO_CARDS));

  // On the server, as a phone would: an edit that adds a nickname, a third
  // number and a second e-mail; a rename keeping the UID; a new contact with
  // a UUID and names beyond ASCII; a delete.
  const std::string edited = "card-4173686347726574ef03", renamed = "card-427261734272616dea03",
                    removed = "card-56656c6c466172690404",
                    made = "5b8e3a0c-7d2f-4e61-9a4b-1c2d3e4f5a6b";
  s = shell_both(dav + " GET " + edited + ".vcf");
  ASSERT_EQ(s.status, 0) << s.output;
  std::string text = s.output;
  text.insert(
      text.find("END:VCARD"),
      "NICKNAME:Gigi\r\nTEL;TYPE=CELL:+44 7700 900123\r\nEMAIL;TYPE=HOME:gigi@home.example\r\n");
  std::ofstream(tmp.path + "/put.vcf") << text;
  ASSERT_EQ(shell_both(dav + " PUT " + edited + ".vcf < " + tmp.path + "/put.vcf").status, 0);
  s = shell_both(dav + " GET " + renamed + ".vcf");
  text = s.output;
  text.replace(text.find("FN:Bram Brasswick"), 17, "FN:Bram Stoneforth");
  text.replace(text.find("N:Brasswick;Bram"), 16, "N:Stoneforth;Bram");
  std::ofstream(tmp.path + "/put.vcf") << text;
  ASSERT_EQ(shell_both(dav + " PUT " + renamed + ".vcf < " + tmp.path + "/put.vcf").status, 0);
  std::ofstream(tmp.path + "/put.vcf")
      << vcard(made, "J\xC3\xBCrgen",
               "\xC3\x96"
               "lund-\xC5\xA0imek",
               "TEL;TYPE=CELL:+49 30 901820\r\nEMAIL:juergen@example.de\r\n");
  ASSERT_EQ(shell_both(dav + " PUT " + made + ".vcf < " + tmp.path + "/put.vcf").status, 0);
  ASSERT_EQ(shell_both(dav + " DELETE " + removed + ".vcf").status, 0);

  // Back.
  s = shell_both(vdirsyncer + " sync");
  ASSERT_EQ(s.status, 0) << s.output;
  r = run_cardset({"sync", dir, vdir});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "1 added, 2 changed, 1 deleted; ")) << r.output;

  // A change in the set, and out again.
  std::ofstream(tmp.path + "/local.vcf") << vcard("local-1", "Lena", "Localheim");
  ASSERT_EQ(run_cardset({"import", dir, tmp.path + "/local.vcf"}).status, 0);
  r = run_cardset({"sync", dir, vdir});
  ASSERT_EQ(r.status, 0) << r.output;
  s = shell_both(vdirsyncer + " sync");
  ASSERT_EQ(s.status, 0) << s.output;
  r = run_cardset({"sync", dir, vdir});
  EXPECT_TRUE(contains(r.output, "0 added, 0 changed, 0 deleted; " + vdir + ": 0 added"))
      << r.output;

  // The same contacts on all three, each once, every server-side property kept.
  ChildRun exported = run_cardset({"export", dir, "--layout", "vcard"});
  auto set = by_uid(exported.output), on_server = server_cards();
  std::set<std::string> set_uids, server_uids;
  for (const auto& c : set) set_uids.insert(c.first);
  for (const auto& c : on_server) server_uids.insert(c.first);
  EXPECT_EQ(set_uids, server_uids);
  EXPECT_EQ(set.size(), size_t(CS_DEMO_CARDS) + 1);
  EXPECT_FALSE(set.count(removed));
  for (const char* property :
       {"NICKNAME:Gigi", "TEL;TYPE=CELL:+44 7700 900123", "EMAIL;TYPE=HOME:gigi@home.example"}) {
    EXPECT_TRUE(contains(set[edited], property)) << property << "\n" << set[edited];
    EXPECT_TRUE(contains(on_server[edited], property)) << property << "\n" << on_server[edited];
  }
  EXPECT_TRUE(contains(set[renamed], "N:Stoneforth;Bram;")) << set[renamed];
  EXPECT_TRUE(contains(set[made],
                       "FN:J\xC3\xBCrgen \xC3\x96"
                       "lund-\xC5\xA0imek"))
      << set[made];
  EXPECT_TRUE(on_server.count("local-1"));
  Shell listed =
      shell_both("HOME=" + tmp.path + " khard -c " + tmp.path + "/khard.conf list --parsable");
  ASSERT_EQ(listed.status, 0) << listed.output;
  size_t rows = 0;
  for (char c : listed.output) rows += c == '\n';
  EXPECT_EQ(rows, set.size()) << listed.output;
  EXPECT_TRUE(contains(listed.output, "J\xC3\xBCrgen")) << listed.output;
  std::printf(
      "round trip: %zu contacts in the set, %zu on the server, %zu listed by khard, "
      "duplicates 0, server-side properties kept\n",
      set.size(), on_server.size(), rows);
}

}  // namespace
