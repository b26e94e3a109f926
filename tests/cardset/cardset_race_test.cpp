// Two programs on the same cards, one of them stopped at a chosen flush of
// its change (and there let go on, or killed) while the other works: a
// refused change must change nothing the other can see, a change must not
// undo another program's change unseen, and whatever a kill leaves, rebuild
// must make a clean set in which every key holds its last acknowledged card.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "isam.h"
#include "os.h"
#include "set_fixture.h"

namespace {

// ---- A program stopped after its n-th flush ------------------------------------
const OsFileOps* real_ops;
OsFileOps pausing_ops;
int syncs_left = 0;  // the flush after which to stop; 0 = never
int to_parent = -1, from_parent = -1;

int pausing_sync(int fd) {
  int rc = real_ops->sync(fd);
  if (syncs_left > 0 && --syncs_left == 0) {
    char c = 'p';
    if (write(to_parent, &c, 1) != 1 || read(from_parent, &c, 1) != 1) _exit(30);
  }
  return rc;
}

// The child's side ends with the change's result as exit status.
struct Stopped {
  pid_t pid = -1;
  int from_child = -1, to_child = -1;
  bool paused = false;
};

// Runs change in a child with an engine of its own on dir; the child stops
// after its pause_after-th flush of the change. True in paused when it did.
Stopped start_stopped(const std::string& dir, int pause_after, const std::function<int()>& prepare,
                      const std::function<int()>& change) {
  int up[2], down[2];
  Stopped s;
  if (pipe(up) != 0 || pipe(down) != 0) return s;
  std::fflush(stdout);
  s.pid = fork();
  if (s.pid == 0) {
    close(up[0]);
    close(down[1]);
    to_parent = up[1];
    from_parent = down[0];
    if (isam_open((dir + "/ORVANE.DDL").c_str()) != 0 || prepare() != 0) _exit(31);
    real_ops = os_file_ops;
    pausing_ops = *real_ops;
    pausing_ops.sync = pausing_sync;
    os_file_ops = &pausing_ops;
    syncs_left = pause_after;
    int rc = change();
    os_file_ops = real_ops;
    isam_lock(ISAM_LOCK_OFF);
    isam_close();
    _exit(rc);
  }
  close(up[1]);
  close(down[0]);
  s.from_child = up[0];
  s.to_child = down[1];
  char c;
  s.paused = read(s.from_child, &c, 1) == 1;  // 0: the child ended without stopping
  return s;
}

// Lets a stopped child go on; its change's result (-1 when it ended otherwise).
int finish_stopped(Stopped* s) {
  char c = 'g';
  if (s->paused && write(s->to_child, &c, 1) != 1) return -1;
  int status = 0;
  waitpid(s->pid, &status, 0);
  close(s->from_child);
  close(s->to_child);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void kill_stopped(Stopped* s) {
  kill(s->pid, SIGKILL);
  waitpid(s->pid, nullptr, 0);
  close(s->from_child);
  close(s->to_child);
}

// ---- Changes, each in a process of its own or in this one ------------------------
static CardRecord current;  // the engine keeps the address of the current record
static CardRecord written;

int read_card(uint16_t number) {
  isam_lock(ISAM_LOCK_OFF);
  if (isam_lock(ISAM_LOCK_ON_CHECKED) != 0) return isam_error;
  CardRecord probe = test_card(0, number, 0);
  return isam_read_eq(CARD_INDEX, card_key_of(probe).data(), &current);
}
int add_card(uint16_t number, long serial) {
  written = test_card(0, number, serial);
  isam_lock(ISAM_LOCK_OFF);
  int rc =
      isam_lock(ISAM_LOCK_ON_CHECKED) == 0 ? isam_add_record(CARD_DATA_FILE, &written) : isam_error;
  isam_lock(ISAM_LOCK_OFF);
  return rc;
}
int rewrite_card(uint16_t number, long serial) {
  written = test_card(0, number, serial);
  return isam_rewrite_record(CARD_DATA_FILE, &written);
}
int delete_card() { return isam_delete_record(CARD_DATA_FILE); }
int read_and_delete(uint16_t number) {
  int rc = read_card(number);
  if (rc == 0) rc = delete_card();
  isam_lock(ISAM_LOCK_OFF);
  return rc;
}

// A base set: cards 10, 20, 30 with serials 1, 2, 3.
void make_small_set(const std::string& dir) {
  make_card_set(dir, 128);
  ASSERT_EQ(isam_open((dir + "/ORVANE.DDL").c_str()), 0);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(add_card(uint16_t(10 * i), i), 0);
  ASSERT_EQ(isam_close(), 0);
}

// number -> serial of each card the set holds ("serial N" is in notes_1);
// every card must have exactly the bytes a change wrote.
std::map<uint16_t, long> serials(const CardMap& cards) {
  std::map<uint16_t, long> out;
  for (const auto& [key, bytes] : cards) {
    const CardRecord* c = reinterpret_cast<const CardRecord*>(bytes.data());
    long serial = std::strtol(c->notes_1 + 7, nullptr, 10);
    CardRecord want = test_card(0, c->card_number, serial);
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(&want), sizeof want))
        << "card " << c->card_number << " has bytes no change wrote";
    out[c->card_number] = serial;
  }
  return out;
}

std::map<uint16_t, long> set_serials(const std::string& dir) {
  CardMap cards;
  std::string error;
  EXPECT_TRUE(read_set(dir, &cards, &error)) << error;
  return serials(cards);
}

std::vector<std::string> recovery_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("RECOVERED-", 0) == 0) out.push_back(e.path());
  return out;
}

// ---- A refused rewrite and another program's add ---------------------------------
// Card 10 is rewritten to a new number while another program adds a card
// with the number 10; the rewrite stops after its first flush for the add.
struct RenameRace {
  const char* name;
  uint16_t new_number;  // the rewrite's new number
  uint16_t added;       // the number the other program adds meanwhile
  int rewrite_result;
  int add_result;
  std::map<uint16_t, long> after;  // number -> serial
};

const RenameRace rename_races[] = {
    // The new key is taken: the rewrite is refused, and card 10 keeps its
    // key throughout, so the add of 10 is refused too.
    {"new_key_taken", 20, 10, ERR_DUPLICATE_KEY, ERR_DUPLICATE_KEY, {{10, 1}, {20, 2}, {30, 3}}},
    // The other program takes the new key first: the rewrite is refused.
    {"new_key_taken_meanwhile", 15, 15, ERR_DUPLICATE_KEY, 0, {{10, 1}, {15, 9}, {20, 2}, {30, 3}}},
};

class RewriteAgainstAdd : public ::testing::TestWithParam<RenameRace> {};

TEST_P(RewriteAgainstAdd, RefusedRewriteChangesNothingTheOtherSees) {
  const RenameRace& c = GetParam();
  TempDir tmp;
  make_small_set(tmp.path);
  Stopped a = start_stopped(
      tmp.path, 1, [] { return read_card(10); }, [&] { return rewrite_card(c.new_number, 7); });
  ASSERT_TRUE(a.paused) << "the rewrite made no flush";
  ASSERT_EQ(isam_open((tmp.path + "/ORVANE.DDL").c_str()), 0);
  EXPECT_EQ(add_card(c.added, 9), c.add_result);
  // While the rewrite is stopped (holding card 10's lock) card 10 still
  // reads as it was to a reader that takes no locks.
  isam_lock(ISAM_LOCK_OFF);
  CardRecord probe = test_card(0, 10, 0);
  EXPECT_EQ(isam_read_eq(CARD_INDEX, card_key_of(probe).data(), &current), 0);
  CardRecord first = test_card(0, 10, 1);
  EXPECT_EQ(std::memcmp(&current, &first, sizeof current), 0);
  isam_lock(ISAM_LOCK_OFF);
  ASSERT_EQ(isam_close(), 0);
  EXPECT_EQ(finish_stopped(&a), c.rewrite_result);

  EXPECT_EQ(set_serials(tmp.path), c.after);
  EXPECT_EQ(check_set(tmp.path).status, 0) << check_set(tmp.path).output;
  ChildRun r = run_cardset({"rebuild", tmp.path});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(recovery_files(tmp.path).empty()) << r.output;
  EXPECT_EQ(set_serials(tmp.path), c.after);
}

INSTANTIATE_TEST_SUITE_P(Races, RewriteAgainstAdd, ::testing::ValuesIn(rename_races),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Lost updates ------------------------------------------------------------------
// This program reads card 10; another changes it; then this program's
// rewrite or delete must be refused and the other's change kept.
struct SecondChange {
  const char* name;
  std::function<int()> other;  // in its own process, after this program's read
  bool delete_after;           // this program deletes instead of rewriting
  uint16_t number;             // else it rewrites card 10 to this number
  int result;
  std::map<uint16_t, long> after;
};

const SecondChange second_changes[] = {
    {"rewrite_after_a_rewrite",
     [] { return read_card(10) ? isam_error : rewrite_card(10, 5); },
     false,
     10,
     ERR_RECORD_CHANGED,
     {{10, 5}, {20, 2}, {30, 3}}},
    {"delete_after_a_rewrite",
     [] { return read_card(10) ? isam_error : rewrite_card(10, 5); },
     true,
     0,
     ERR_RECORD_CHANGED,
     {{10, 5}, {20, 2}, {30, 3}}},
    // The freed slot is handed out again at once, to the same key.
    {"rewrite_after_delete_and_add",
     [] { return read_and_delete(10) ? isam_error : add_card(10, 6); },
     false,
     10,
     ERR_RECORD_CHANGED,
     {{10, 6}, {20, 2}, {30, 3}}},
    {"rewrite_after_a_read",
     [] { return read_card(10); },
     false,
     10,
     0,
     {{10, 8}, {20, 2}, {30, 3}}},
    {"rewrite_to_a_new_key_after_a_rewrite",
     [] { return read_card(10) ? isam_error : rewrite_card(10, 5); },
     false,
     15,
     ERR_RECORD_CHANGED,
     {{10, 5}, {20, 2}, {30, 3}}},
};

class LostUpdate : public ::testing::TestWithParam<SecondChange> {};

TEST_P(LostUpdate, SecondChangeIsRefused) {
  const SecondChange& c = GetParam();
  TempDir tmp;
  make_small_set(tmp.path);
  // The other program waits until this one has read the card.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::fflush(stdout);
  pid_t other = fork();
  if (other == 0) {
    char ch;
    if (read(go[0], &ch, 1) != 1 || isam_open((tmp.path + "/ORVANE.DDL").c_str()) != 0) _exit(40);
    int rc = c.other();
    isam_lock(ISAM_LOCK_OFF);
    _exit(isam_close() == 0 ? rc : 41);
  }
  ASSERT_EQ(isam_open((tmp.path + "/ORVANE.DDL").c_str()), 0);
  ASSERT_EQ(read_card(10), 0);
  isam_lock(ISAM_LOCK_OFF);  // as the card program does while the user edits
  char ch = 'g';
  ASSERT_EQ(write(go[1], &ch, 1), 1);
  int status = 0;
  waitpid(other, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(isam_lock(ISAM_LOCK_ON_CHECKED), 0);
  int rc = c.delete_after ? delete_card() : rewrite_card(c.number, 8);
  EXPECT_EQ(rc, c.result);
  isam_lock(ISAM_LOCK_OFF);
  ASSERT_EQ(isam_close(), 0);
  EXPECT_EQ(set_serials(tmp.path), c.after);
  EXPECT_EQ(check_set(tmp.path).status, 0) << check_set(tmp.path).output;
}

INSTANTIATE_TEST_SUITE_P(Races, LostUpdate, ::testing::ValuesIn(second_changes),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Killed changes, then other programs, then rebuild ------------------------------
// A change is killed after its n-th flush; other programs then go on with
// the same keys; rebuild must succeed and every key must hold what the last
// acknowledged change gave it (or what the killed change gave it, when no
// acknowledged change came after).
struct KilledCase {
  const char* name;
  std::function<int()> prepare;  // in the killed program, before the change
  std::function<int()> change;   // killed after its `flush`-th flush
  int flush;
  std::function<void()> then;  // the other programs, acknowledged (in this process)
  std::map<uint16_t, long> after;
  bool recovered;  // a leftover of the killed change goes to a recovery file
};

const std::vector<KilledCase>& killed_cases() {
  static const std::vector<KilledCase> cases = {
      // The record is on disk, its key is not; the card is added again.
      {"add_then_the_same_card_again",
       [] { return 0; },
       [] { return add_card(15, 5); },
       1,
       [] { EXPECT_EQ(add_card(15, 6), 0); },
       {{10, 1}, {15, 6}, {20, 2}, {30, 3}},
       true},
      // The keys are out, the record is live; the key is added and deleted again.
      {"delete_then_the_key_added_and_deleted",
       [] { return read_card(10); },
       delete_card,
       1,
       [] {
         EXPECT_EQ(add_card(10, 6), 0);
         EXPECT_EQ(read_and_delete(10), 0);
       },
       {{20, 2}, {30, 3}},
       true},
      // A rewrite to a new key, killed at each of its flushes, then the
      // old key added and deleted again by others.
      {"rewrite_new_key_at_flush_1",
       [] { return read_card(10); },
       [] { return rewrite_card(15, 5); },
       1,
       [] { EXPECT_EQ(add_card(15, 6), 0); },
       {{10, 1}, {15, 6}, {20, 2}, {30, 3}},
       true},
      {"rewrite_new_key_at_flush_2",
       [] { return read_card(10); },
       [] { return rewrite_card(15, 5); },
       2,
       [] { EXPECT_EQ(add_card(15, 6), ERR_DUPLICATE_KEY); },
       {{10, 1}, {15, 5}, {20, 2}, {30, 3}},
       false},
      {"rewrite_new_key_at_flush_3",
       [] { return read_card(10); },
       [] { return rewrite_card(15, 5); },
       3,
       [] {
         EXPECT_EQ(add_card(10, 6), 0);
         EXPECT_EQ(read_and_delete(10), 0);
       },
       {{15, 5}, {20, 2}, {30, 3}},
       true},
  };
  return cases;
}

class KilledChange : public ::testing::TestWithParam<size_t> {};

TEST_P(KilledChange, RebuildGivesEveryKeyItsLastAcknowledgedCard) {
  const KilledCase& c = killed_cases()[GetParam()];
  TempDir tmp;
  make_small_set(tmp.path);
  Stopped a = start_stopped(tmp.path, c.flush, c.prepare, c.change);
  ASSERT_TRUE(a.paused) << "the change made fewer flushes";
  kill_stopped(&a);
  ASSERT_EQ(isam_open((tmp.path + "/ORVANE.DDL").c_str()), 0);
  c.then();
  ASSERT_EQ(isam_close(), 0);

  CheckResult before = check_set(tmp.path);
  for (const std::string& k : before.kinds) EXPECT_TRUE(repairable_kind(k)) << k;
  ChildRun r = run_cardset({"rebuild", tmp.path});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(set_serials(tmp.path), c.after) << r.output;
  EXPECT_EQ(check_set(tmp.path).status, 0) << check_set(tmp.path).output;
  std::vector<std::string> files = recovery_files(tmp.path);
  EXPECT_EQ(files.size(), c.recovered ? 1u : 0u) << r.output;
  if (!files.empty()) {
    EXPECT_NE(r.output.find(files[0]), std::string::npos) << r.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Kills, KilledChange, ::testing::Range(size_t(0), killed_cases().size()),
                         [](const auto& p) { return std::string(killed_cases()[p.param].name); });

}  // namespace
