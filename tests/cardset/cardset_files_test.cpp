// What cardset writes outside the records: scratch and output files next to
// files and links another user planted, the owner and rights of rebuilt
// files, sets for a group, failing and full disks, lost indexes and damaged
// cards, and what its messages say.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "card_text.h"
#include "cs_transfer.h"
#include "isam.h"
#include "os.h"
#include "set_fixture.h"

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every name in a folder, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<std::string> set_names = {"CARDS.DAT",  "CARDS.IDX", "CARDS.SUM",   "CARDX.DAT",
                                            "CARDX.IDX",  "CARDX.SUM", "CHANGES.CNT", "LOCKS.DAT",
                                            "ORVANE.DDL", "SYNC.DAT",  "SYNC.IDX",    "SYNC.SUM"};

// `cardset ARGS` through sh, after a prefix ("umask 077; exec", say).
ChildRun run_shell(const std::string& prefix, const std::vector<std::string>& args) {
  std::string command = prefix + " '" + cardset_path() + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  return ts_run_program({"/bin/sh", "-c", command});
}

struct CardsetFiles : ::testing::Test {
  TempDir tmp;
  std::string dir = tmp.path + "/set";
  void SetUp() override {
    ChildRun r = run_cardset({"init", dir, "--demo"});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  std::string export_comma() {
    ChildRun r = run_cardset({"export", dir, "--layout", "comma"});
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }
};

TEST_F(CardsetFiles, InitSaysWhatItMadeAndHowToStart) {
  ChildRun r = run_cardset({"init", tmp.path + "/new"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "made a card file set in " + tmp.path +
                          "/new: ORVANE.DDL, LOCKS.DAT, CARDS.DAT, CARDS.IDX, CARDX.DAT, "
                          "CARDX.IDX, SYNC.DAT, SYNC.IDX, CARDS.SUM, CARDX.SUM, SYNC.SUM, "
                          "CHANGES.CNT, no cards yet\n"
                          "start the card program there with: cd " +
                          tmp.path + "/new && orvane\n");
  r = run_cardset({"init", tmp.path + "/demo", "--demo"});
  EXPECT_TRUE(contains(r.output, "CHANGES.CNT, 36 demonstration cards\n")) << r.output;
}

// A link another member of the group planted at a name cardset writes: the
// file it points to is never written, and the set's own files stay files.
TEST_F(CardsetFiles, PlantedLinksAreNeverFollowed) {
  std::string before = export_comma();
  std::string private_file = tmp.path + "/private";
  ts_write_file(private_file, "someone's own file");
  auto untouched = [&] { return ts_read_file(private_file) == "someone's own file"; };

  // The rebuild's scratch name of old, names like its scratch names now
  // (what a killed rebuild leaves, which goes), and every output name of export.
  ASSERT_EQ(0, symlink(private_file.c_str(), (dir + "/CARDS.IDX.rebuild").c_str()));
  ASSERT_EQ(0, symlink(private_file.c_str(), (dir + "/.CARDS.IDX.ghijkl").c_str()));
  ts_write_file(dir + "/.CARDS.IDX.abcdef", "left by a killed rebuild");
  // In place of the checks file: a rewrite in place writes no entry through
  // it, and rebuild puts a file of the set's own there.
  for (const char* checks : {"/CARDS.SUM", "/CARDX.SUM"}) {
    ASSERT_EQ(0, unlink((dir + checks).c_str()));
    ASSERT_EQ(0, symlink(private_file.c_str(), (dir + checks).c_str()));
  }
  {
    ASSERT_EQ(isam_open((dir + "/ORVANE.DDL").c_str()), 0);
    static CardRecord card, changed;
    ASSERT_EQ(isam_read_first(CARD_INDEX, &card), 0);
    changed = card;
    changed.notes_2[0] = 'x';
    EXPECT_EQ(isam_rewrite_record(CARD_DATA_FILE, &changed), 0);
    changed = card;
    EXPECT_EQ(isam_rewrite_record(CARD_DATA_FILE, &changed), 0);
    ASSERT_EQ(isam_close(), 0);
  }
  EXPECT_TRUE(untouched());
  ChildRun r = run_cardset({"rebuild", dir});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(untouched());
  struct stat st;
  for (const char* own : {"/CARDS.IDX", "/CARDS.SUM", "/CARDX.SUM"}) {
    ASSERT_EQ(0, lstat((dir + own).c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode)) << own;
  }
  std::vector<std::string> expected = set_names;
  expected.insert(expected.begin() + 2, "CARDS.IDX.rebuild");
  EXPECT_EQ(names_in(dir), expected);  // no scratch file left
  EXPECT_EQ(export_comma(), before);

  for (const char* layout : {"comma", "csv", "vcard"}) {
    SCOPED_TRACE(layout);
    std::string out = tmp.path + "/out-" + layout;
    ASSERT_EQ(0, symlink(private_file.c_str(), out.c_str()));
    r = run_cardset({"export", dir, "--layout", layout, "-o", out});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(untouched());
    ASSERT_EQ(0, lstat(out.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ts_read_file(out), run_cardset({"export", dir, "--layout", layout}).output);
  }
}

// A failed export, whatever stopped it, leaves the old file byte for byte.
TEST_F(CardsetFiles, FailedExportLeavesTheOldFileAsItWas) {
  std::string out = tmp.path + "/cards.txt";
  ts_write_file(out, "the export of last week");
  // The file may grow to 4 KiB (36 cards make 11 KiB in the Ascii layout).
  ChildRun r = run_shell("ulimit -f 4; exec", {"export", dir, "--layout", "ascii", "-o", out});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(contains(r.output, out + ": write failed: File too large")) << r.output;
  EXPECT_EQ(ts_read_file(out), "the export of last week");
  EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"cards.txt", "set"}));

  // A damaged card stops it the same way.
  std::string data = ts_read_file(dir + "/CARDS.DAT");
  data[342 * 6 + 2] = '#';  // the last name of the sixth card no longer fits its key
  ts_write_file(dir + "/CARDS.DAT", data);
  r = run_cardset({"export", dir, "--layout", "csv", "-o", out});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(ts_read_file(out), "the export of last week");
  EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"cards.txt", "set"}));
}

TEST_F(CardsetFiles, DamagedCardIsNamedOrSkipped) {
  std::string whole = export_comma();
  const size_t line = 297;
  ASSERT_EQ(whole.size(), 36 * line + 2);
  // Damage the first card in key order and one in the middle: their
  // records no longer give the keys the index holds.
  std::string data = ts_read_file(dir + "/CARDS.DAT");
  std::string kept = whole;
  for (size_t k : {size_t(0), size_t(17)}) {
    std::string shown = whole.substr(k * line, line);
    int slot = 0;
    while (slot < 36 && (data.compare(342 * (slot + 1) + 22, 19, shown, 0, 19) != 0 ||
                         data.compare(342 * (slot + 1) + 2, 19, shown, 20, 19) != 0))
      ++slot;
    ASSERT_LT(slot, 36);
    data[342 * (slot + 1) + 2] = '#';
    kept.erase(kept.find(shown), line);
  }
  ts_write_file(dir + "/CARDS.DAT", data);

  for (const char* layout : {"comma", "csv"}) {
    SCOPED_TRACE(layout);
    ChildRun r = run_cardset({"export", dir, "--layout", layout});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.output, "cannot be read: the record does not match its key"))
        << r.output;
    EXPECT_TRUE(contains(r.output, "(isam error 160, file 2)")) << r.output;
    EXPECT_FALSE(contains(r.output, "isam error 0")) << r.output;
    EXPECT_TRUE(contains(r.output, "--skip-damaged")) << r.output;
  }

  ChildRun r = run_cardset({"export", dir, "--layout", "comma", "--skip-damaged"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, kept)) << r.output;
  size_t skipped = 0;
  for (size_t at = 0;
       (at = r.output.find("cardset: skipped the card at record ", at)) != std::string::npos; ++at)
    ++skipped;
  EXPECT_EQ(skipped, 2u) << r.output;
}

// Query lists every card but the damaged ones, and names those.
TEST_F(CardsetFiles, QuerySkipsADamagedCardAndNamesIt) {
  std::string whole = run_cardset({"query", dir, ""}).output;
  std::string data = ts_read_file(dir + "/CARDS.DAT");
  // The first card with an address: its last name no longer fits its key.
  size_t slot = 1;
  while (342 * (slot + 1) <= data.size() && data[342 * slot + 301] == ' ') ++slot;
  ASSERT_LE(342 * (slot + 1), data.size());
  std::string address =
      data.substr(342 * slot + 301, data.find(' ', 342 * slot + 301) - 342 * slot - 301);
  data[342 * slot + 2] = '#';
  ts_write_file(dir + "/CARDS.DAT", data);

  ChildRun r = run_cardset({"query", dir, ""});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(
      r.output, "cardset: skipped the card at record " + std::to_string(342 * slot) + " (key "))
      << r.output;
  EXPECT_TRUE(contains(r.output, "the record does not match its key")) << r.output;
  // Every card line of the whole query but the damaged card's.
  std::string expected = whole.substr(whole.find('\n') + 1);
  size_t at = expected.find(address + "\t");
  ASSERT_NE(at, std::string::npos) << whole;
  expected.erase(at, expected.find('\n', at) + 1 - at);
  ASSERT_GT(r.output.size(), expected.size());
  EXPECT_EQ(r.output.substr(r.output.size() - expected.size()), expected) << r.output;
}

// An export into a folder, stopped half-way through the scratch file of its
// first card: one file ".cardset-XXXXXX" holding half of that card, held
// alone until the export goes on (a byte on *resume) or is killed. The
// child's pid.
pid_t start_stopped_folder_export(const std::string& dir, const std::string& folder, int* resume) {
  CardRecord first;
  EXPECT_EQ(isam_open_read((dir + "/ORVANE.DDL").c_str()), 0);
  EXPECT_EQ(isam_read_first(CARD_INDEX, &first), 0);
  EXPECT_EQ(isam_close(), 0);
  std::string text;
  vcard_put_card(&text, first);
  int stopped[2], go_on[2];
  EXPECT_EQ(pipe(stopped), 0);
  EXPECT_EQ(pipe(go_on), 0);
  pid_t pid = ts_start_child([&] {
    close(stopped[0]);
    close(go_on[1]);
    os_fault_install();
    os_fault_pause_write(0, text.size(), stopped[1], go_on[0]);
    return cs_export({dir, "--layout", "vcard", "--dir", folder});
  });
  close(stopped[1]);
  close(go_on[0]);
  char m = 0;
  EXPECT_EQ(read(stopped[0], &m, 1), 1) << "the export never wrote its first card";
  close(stopped[0]);
  *resume = go_on[1];
  return pid;
}

std::vector<std::string> scratch_files(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& name : names_in(folder))
    if (name.compare(0, 9, ".cardset-") == 0) found.push_back(name);
  return found;
}

// What a killed folder export leaves goes with the next export there. An
// export that finds another one writing the folder waits for it, and both
// finish with every card's file written once.
TEST_F(CardsetFiles, FolderExportRemovesWhatAKilledOneLeftAndWaitsForARunningOne) {
  std::string folder = tmp.path + "/vcards";
  int resume_killed = -1, resume_running = -1;
  pid_t killed = start_stopped_folder_export(dir, folder, &resume_killed);
  std::vector<std::string> left = scratch_files(folder);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(contains(ts_read_file(folder + "/" + left[0]), "BEGIN:VCARD"));
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  EXPECT_EQ(ts_wait_child(killed).signal, SIGKILL);
  close(resume_killed);

  pid_t running = start_stopped_folder_export(dir, folder, &resume_running);
  std::vector<std::string> both = scratch_files(folder), live;
  std::set_difference(both.begin(), both.end(), left.begin(), left.end(), std::back_inserter(live));
  ASSERT_EQ(live.size(), 1u);

  // The second export says it waits, and writes nothing meanwhile.
  std::string said = tmp.path + "/second.txt";
  std::string command = cardset_path() + " export '" + dir + "' --layout vcard --dir '" + folder +
                        "' >'" + said + "' 2>&1";
  pid_t second = ts_start_child([&] {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  while (!contains(ts_read_file(said), "waiting")) usleep(10000);
  EXPECT_EQ(scratch_files(folder), both);
  ASSERT_EQ(write(resume_running, "r", 1), 1);
  close(resume_running);
  EXPECT_EQ(ts_wait_child(running).status, 0);
  EXPECT_EQ(ts_wait_child(second).status, 0);
  std::string output = ts_read_file(said);
  EXPECT_TRUE(contains(output, "waiting for another sync or export of the folder")) << output;
  EXPECT_TRUE(contains(output, "36 cards written, 0 removed")) << output;
  EXPECT_EQ(scratch_files(folder), std::vector<std::string>{});
  EXPECT_EQ(names_in(folder).size(), 37u);  // and the folder's marker
}

// Under umask 077 the rebuilt index keeps the rights, owner and group of the
// one it replaces, so the other users of the set are not locked out.
TEST_F(CardsetFiles, RebuiltIndexKeepsItsOwnerGroupAndMode) {
  std::string index = dir + "/CARDS.IDX";
  bool root = geteuid() == 0;
  ASSERT_EQ(0, chmod(index.c_str(), 0664));
  if (root) {
    ASSERT_EQ(0, chown(index.c_str(), 65534, 1));
  }
  ChildRun r = run_shell("umask 077; exec", {"rebuild", dir});
  ASSERT_EQ(r.status, 0) << r.output;
  struct stat st;
  ASSERT_EQ(0, stat(index.c_str(), &st));
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 1u);
  }
}

// A set for a group: the folder setgid and the group's, every file 0660,
// whatever the umask; another member can then use it and rebuild it.
TEST_F(CardsetFiles, SetForAGroupIsUsableByAnotherMember) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play a second user";
  const group* g = getgrgid(1);
  const passwd* nobody = getpwnam("nobody");
  if (!g || !nobody) GTEST_SKIP() << "no group 1 or no user nobody";
  std::string shared = tmp.path + "/shared";
  ASSERT_EQ(0, chmod(tmp.path.c_str(), 0755));
  if (!user_may(nobody->pw_uid, 1, tmp.path, X_OK))
    GTEST_SKIP() << "nobody cannot enter " << tmp.path << ": its folder is private";
  ChildRun r = run_shell("umask 077; exec", {"init", shared, "--group", g->gr_name, "--demo"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "for the users of group " + std::string(g->gr_name))) << r.output;
  struct stat st;
  ASSERT_EQ(0, stat(shared.c_str(), &st));
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  EXPECT_EQ(st.st_gid, 1u);
  for (const std::string& f : set_names) {
    ASSERT_EQ(0, stat((shared + "/" + f).c_str(), &st));
    EXPECT_EQ(st.st_mode & 07777, 0660u) << f;
    EXPECT_EQ(st.st_gid, 1u) << f;
  }

  // The second user: nobody, in the group, under umask 077.
  std::string cards = tmp.path + "/in.csv";
  ts_write_file(cards, "last_name,first_name\nMember,Second\n");
  ASSERT_EQ(0, chmod(cards.c_str(), 0644));
  std::string as_member =
      "umask 077; exec setpriv --reuid=" + std::to_string(nobody->pw_uid) + " --regid=1 --groups=1";
  for (std::vector<std::string> args : {std::vector<std::string>{"import", shared, cards},
                                        {"rebuild", shared},
                                        {"check", shared}}) {
    r = run_shell(as_member, args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.output;
  }
  ASSERT_EQ(0, stat((shared + "/CARDS.IDX").c_str(), &st));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, 1u);
  r = run_cardset({"export", shared, "--layout", "csv"});
  EXPECT_TRUE(contains(r.output, "Second,Member")) << r.output;
}

// An index file that is gone or cannot be read is made again from the
// parameter file and filled from the data file.
TEST_F(CardsetFiles, RebuildMakesAMissingOrUnreadableIndexAgain) {
  std::string before = export_comma();
  std::string index = dir + "/CARDS.IDX";
  struct Case {
    const char* name;
    void (*damage)(const std::string& index);
    const char* says;
  } cases[] = {
      {"missing", [](const std::string& p) { unlink(p.c_str()); }, "CARDS.IDX: was missing"},
      {"empty", [](const std::string& p) { truncate(p.c_str(), 0); },
       "CARDS.IDX: could not be read"},
      {"not an index", [](const std::string& p) { ts_write_file(p, std::string(4096, 'x')); },
       "CARDS.IDX: could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(index);
    ChildRun r = run_cardset({"export", dir, "--layout", "comma"});
    EXPECT_NE(r.status, 0) << r.output;
    r = run_cardset({"rebuild", dir});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, c.says)) << r.output;
    EXPECT_TRUE(contains(r.output, "36 keys in 3 index files")) << r.output;
    EXPECT_EQ(export_comma(), before);
    EXPECT_EQ(check_set(dir).status, 0);
    EXPECT_EQ(names_in(dir), set_names);
  }
}

// Rebuild on a disk that fails or fills: reported, the scratch file gone,
// the set as it was, and a later rebuild works.
TEST_F(CardsetFiles, RebuildOnAFailingDiskLeavesTheSetAsItWas) {
  std::string before_data = ts_read_file(dir + "/CARDS.DAT"),
              before_index = ts_read_file(dir + "/CARDS.IDX");
  struct Kind {
    const char* name;
    bool sync;
    int error;
  } kinds[] = {{"write ENOSPC", false, ENOSPC}, {"write EIO", false, EIO}, {"sync EIO", true, EIO}};
  long trials = 0;
  for (const Kind& k : kinds) {
    for (int n = 1; n < 200; ++n) {
      SCOPED_TRACE(std::string(k.name) + ", n = " + std::to_string(n));
      std::string result = in_child([&] {
        os_fault_install();
        int before = k.sync ? os_fault_syncs() : os_fault_writes();
        if (k.sync)
          os_fault_fail_sync(n, k.error, true);
        else
          os_fault_fail_write(n, k.error, true);
        int status = cs_rebuild({dir});
        int made = (k.sync ? os_fault_syncs() : os_fault_writes()) - before;
        os_fault_remove();
        return made < n ? std::string("not reached") : std::to_string(status);
      });
      if (result == "not reached") break;
      ++trials;
      EXPECT_EQ(result, "1");
      EXPECT_EQ(names_in(dir), set_names);
      EXPECT_EQ(ts_read_file(dir + "/CARDS.DAT"), before_data);
      EXPECT_EQ(ts_read_file(dir + "/CARDS.IDX"), before_index);
    }
  }
  std::printf("rebuild on a failing disk: %ld failed writes and syncs checked\n", trials);
  EXPECT_GT(trials, 3);
  EXPECT_EQ(run_cardset({"rebuild", dir}).status, 0);
  EXPECT_EQ(check_set(dir).status, 0);
}

// The same on a real full disk: a small tmpfs, filled up.
TEST_F(CardsetFiles, RebuildOnAFullDiskLeavesTheSetAsItWas) {
  std::string mnt = tmp.path + "/small";
  fs::create_directories(mnt);
  if (geteuid() != 0 || mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=512k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  std::string set = mnt + "/set";
  copy_set(dir, set);
  std::string before = ts_read_file(set + "/CARDS.IDX"), data = ts_read_file(set + "/CARDS.DAT");
  {
    std::ofstream filler(mnt + "/filler", std::ios::binary);
    std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  ChildRun r = run_cardset({"rebuild", set});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(contains(r.output, "the set is unchanged")) << r.output;
  EXPECT_EQ(names_in(set), set_names);
  EXPECT_EQ(ts_read_file(set + "/CARDS.IDX"), before);
  EXPECT_EQ(ts_read_file(set + "/CARDS.DAT"), data);
  fs::remove(mnt + "/filler");
  r = run_cardset({"rebuild", set});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(check_set(set).status, 0);
}

// Every message names the real code, and the common ones say it in words.
TEST_F(CardsetFiles, MessagesSayWhatIsWrong) {
  std::string fifo = tmp.path + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"export", tmp.path + "/none", "--layout", "csv"},
       1,
       "cardset: " + tmp.path +
           "/none holds no card file set (no ORVANE.DDL); make one with: cardset init " + tmp.path +
           "/none\n"},
      {{"check", tmp.path},
       2,
       "holds no card file set (no ORVANE.DDL); make one with: cardset init"},
      {{"import", dir}, 2, "usage: cardset import"},
      {{"import", dir, "/etc"}, 1, "cardset: /etc: is a folder, not a file to read\n"},
      {{"import", dir, fifo}, 1, "cardset: " + fifo + ": is not a regular file\n"},
      {{"import", dir, tmp.path + "/absent.csv"},
       1,
       "absent.csv: cannot read: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    ChildRun r = run_cardset(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_TRUE(contains(r.output, c.says)) << r.output;
  }

  // A data file that will not open: the code and the file, in words.
  ASSERT_EQ(0, rename((dir + "/CARDS.DAT").c_str(), (dir + "/CARDS.OLD").c_str()));
  ChildRun r = run_cardset({"stats", dir});
  EXPECT_TRUE(
      contains(r.output, std::string(std::strerror(ENOENT)) +
                             " (a file of the set cannot be opened: isam error 12, file 2)"))
      << r.output;
  ASSERT_EQ(0, rename((dir + "/CARDS.OLD").c_str(), (dir + "/CARDS.DAT").c_str()));

  // A store that fails on a full disk: the import says so, with its code.
  std::string result = in_child([&] {
    std::string csv = tmp.path + "/in.csv";
    ts_write_file(csv, "last_name,first_name\nFull,Disk\n");
    os_fault_install();
    os_fault_fail_write(1, ENOSPC, true);
    std::fflush(stderr);
    int saved = dup(2);
    int fd = open((tmp.path + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(fd, 2);
    cs_import({dir, csv});
    dup2(saved, 2);
    os_fault_remove();
    return ts_read_file(tmp.path + "/err");
  });
  EXPECT_TRUE(
      contains(result, std::string(std::strerror(ENOSPC)) +
                           " (a write failed (the disk may be full): isam error 37, file 2)"))
      << result;
  EXPECT_FALSE(contains(result, "isam error 0")) << result;
}

TEST(CardsetHelp, EveryCommandGivesAnExampleAndTheVersion) {
  ChildRun r = run_cardset({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.output, "example:\n  cardset init")) << r.output;
  for (const char* command :
       {"init", "make", "import", "export", "rebuild", "stats", "check", "dump"}) {
    SCOPED_TRACE(command);
    r = run_cardset({command, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.output, std::string("example:\n    cardset ") + command + " "))
        << r.output;
  }
  r = run_cardset({"--version"});
  EXPECT_EQ(r.output, "cardset " ORVANE_VERSION "\n");
}

}  // namespace
