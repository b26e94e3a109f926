// Reads of a whole set in large blocks on a network file system (here a
// local folder the file layer treats as one): a pass over a set nobody
// changed reads only the change counter and the files' headers again, and
// whatever changed the set since (a program of ours, which moves the
// counter, or one that knows no counter and only rewrites a record where it
// lies) is read by the next pass.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine.h"
#include "isam.h"
#include "os.h"
#include "set_fixture.h"

namespace {

constexpr int CARDS = 300;  // some 100 KB of records: one block

long reads = 0;
long counting_read(int fd, int64_t position, void* buffer, size_t length) {
  ++reads;
  return os_posix_ops.read(fd, position, buffer, length);
}

class BulkReads : public ::testing::Test {
 protected:
  void SetUp() override {
    os_posix_force_network(true);
    make_card_set(dir, 512);
    ASSERT_EQ(isam_open(param.c_str()), 0);
    for (int i = 0; i < CARDS; ++i) {
      CardRecord c = test_card(1, uint16_t(i), i);
      ASSERT_EQ(isam_lock(ISAM_LOCK_ON_CHECKED), 0);
      ASSERT_EQ(isam_add_record(CARD_DATA_FILE, &c), 0) << i;
      isam_lock(ISAM_LOCK_OFF);
    }
    ASSERT_EQ(isam_close(), 0);
    // Every read through the file layer is counted; none comes from a mapping.
    counted = os_posix_ops;
    counted.read = counting_read;
    counted.map = nullptr;
    os_file_ops = &counted;
  }
  void TearDown() override {
    isam_close();
    os_file_ops = &os_posix_ops;
    os_posix_force_network(false);
  }

  // One pass of the export scan over the whole set; the reads it made.
  long pass(std::vector<CardRecord>* cards) {
    cards->clear();
    reads = 0;
    CardRecord c;
    int r = isam_scan_first(CARD_INDEX, &c);
    for (; r == 0; r = isam_scan_next(CARD_INDEX, &c)) cards->push_back(c);
    EXPECT_EQ(r, ERR_NOT_FOUND);
    return reads;
  }

  // Runs change in a child with an engine of its own, as another program.
  void elsewhere(void (*change)(const std::string& param)) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      isam_close();  // this process's copy of the parent's set
      os_file_ops = &os_posix_ops;
      change(param);
      _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  TempDir tmp{"orvane-bulk", TempPlace::memory};
  std::string dir = tmp.path + "/set", param = dir + "/ORVANE.DDL";
  OsFileOps counted{};
};

std::string company(const CardRecord& c) { return std::string(c.company, 6); }

TEST_F(BulkReads, PassOverAnUnchangedSetReadsOnlyTheCounterAndTheHeaders) {
  ASSERT_EQ(isam_open_read(param.c_str()), 0);
  std::vector<CardRecord> first, second;
  long loading = pass(&first);
  ASSERT_EQ(first.size(), size_t(CARDS));
  EXPECT_LT(loading, 20);       // a block of each file and its checks, not a read per card
  EXPECT_EQ(pass(&second), 3);  // the counter, the data file's header, the index's
  ASSERT_EQ(second.size(), first.size());
  EXPECT_EQ(std::memcmp(second.data(), first.data(), first.size() * sizeof(CardRecord)), 0);
}

// Another program's change moved the counter (and, on a file system with
// coarse change times, perhaps nothing else): the blocks are read again.
TEST_F(BulkReads, MovedCounterDropsTheBlocks) {
  ASSERT_EQ(isam_open_read(param.c_str()), 0);
  std::vector<CardRecord> cards;
  pass(&cards);
  ASSERT_EQ(pass(&cards), 3);
  int fd = ::open((dir + "/" + ISAM_COUNTER_FILE).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "another program.", 16, 0), 16);
  ::close(fd);
  EXPECT_GT(pass(&cards), 3);
  EXPECT_EQ(cards.size(), size_t(CARDS));
  EXPECT_EQ(pass(&cards), 3);
}

// A set without a counter is read as it would be without blocks: every
// pass reads each card from the server.
TEST_F(BulkReads, SetWithoutACounterIsReadCardByCard) {
  ASSERT_EQ(::unlink((dir + "/" + ISAM_COUNTER_FILE).c_str()), 0);
  ASSERT_EQ(isam_open_read(param.c_str()), 0);
  std::vector<CardRecord> cards;
  pass(&cards);
  EXPECT_GT(pass(&cards), CARDS);
  EXPECT_EQ(cards.size(), size_t(CARDS));
}

struct Change {
  const char* name;
  void (*run)(const std::string& param);
  const char* company;  // of card 7 afterwards; null: a card is added instead
  bool moves_counter;   // a program of ours made it
};

// A card rewritten by a program of ours: the counter moves.
void rewrite_card_7(const std::string& param) {
  ASSERT_EQ(isam_open(param.c_str()), 0);
  CardRecord c = test_card(1, 7, 7), as_read;
  ASSERT_EQ(isam_lock(ISAM_LOCK_ON_CHECKED), 0);
  ASSERT_EQ(isam_read_eq(CARD_INDEX, card_key_of(c).data(), &as_read), 0);
  std::memcpy(c.company, "Ours  ", 6);
  ASSERT_EQ(isam_rewrite_record(CARD_DATA_FILE, &c), 0);
  isam_lock(ISAM_LOCK_OFF);
  ASSERT_EQ(isam_close(), 0);
}

// The same card rewritten where it lies by a program that knows no counter:
// only its record's bytes change.
void overwrite_card_7(const std::string& param) {
  ASSERT_EQ(isam_open(param.c_str()), 0);
  CardRecord c = test_card(1, 7, 7), as_read;
  ASSERT_EQ(isam_read_eq(CARD_INDEX, card_key_of(c).data(), &as_read), 0);
  int32_t at = eng_defs[CARD_DATA_FILE].cur_position;
  ASSERT_EQ(isam_close(), 0);
  std::memcpy(as_read.company, "Theirs", 6);
  int fd = ::open((param.substr(0, param.size() - 10) + "CARDS.DAT").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &as_read, sizeof as_read, at), ssize_t(sizeof as_read));
  ::close(fd);
}

// A card added by a program of ours.
void add_a_card(const std::string& param) {
  ASSERT_EQ(isam_open(param.c_str()), 0);
  CardRecord c = test_card(2, 1, 1);
  ASSERT_EQ(isam_lock(ISAM_LOCK_ON_CHECKED), 0);
  ASSERT_EQ(isam_add_record(CARD_DATA_FILE, &c), 0);
  isam_lock(ISAM_LOCK_OFF);
  ASSERT_EQ(isam_close(), 0);
}

class BulkChange : public BulkReads, public ::testing::WithParamInterface<Change> {};

TEST_P(BulkChange, IsReadByTheNextPass) {
  ASSERT_EQ(isam_open_read(param.c_str()), 0);
  std::vector<CardRecord> before, after;
  pass(&before);
  pass(&before);  // from the blocks kept
  std::string counter = ts_read_file(dir + "/" + ISAM_COUNTER_FILE);
  elsewhere(GetParam().run);
  EXPECT_EQ(ts_read_file(dir + "/" + ISAM_COUNTER_FILE) != counter, GetParam().moves_counter);
  pass(&after);
  if (!GetParam().company) {
    EXPECT_EQ(after.size(), before.size() + 1);
    return;
  }
  ASSERT_EQ(after.size(), before.size());
  auto card_7 = [](const std::vector<CardRecord>& cards) {
    for (const CardRecord& c : cards)
      if (c.card_number == 7) return company(c);
    return std::string("none");
  };
  EXPECT_EQ(card_7(after), GetParam().company);
  EXPECT_NE(card_7(before), GetParam().company);
}

INSTANTIATE_TEST_SUITE_P(Changes, BulkChange,
                         ::testing::Values(Change{"RewrittenByUs", rewrite_card_7, "Ours  ", true},
                                           Change{"OverwrittenByAnother", overwrite_card_7,
                                                  "Theirs", false},
                                           Change{"Added", add_a_card, nullptr, true}),
                         [](const ::testing::TestParamInfo<Change>& p) { return p.param.name; });

// While another program holds a lock in the data file's share of the lock
// space (a change may be half-way), a block read is not kept: the pass reads
// card by card, and keeps blocks again once the lock is gone.
TEST_F(BulkReads, BlockReadBesideAWritersLockIsNotKept) {
  int locked[2], release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    os_file_ops = &os_posix_ops;
    CardRecord c;
    char ok = isam_open(param.c_str()) == 0 && isam_lock(ISAM_LOCK_ON_CHECKED) == 0 &&
                      isam_read_first(CARD_INDEX, &c) == 0
                  ? 'y'
                  : 'n';
    (void)!write(locked[1], &ok, 1);
    (void)!read(release[0], &ok, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(locked[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  ASSERT_EQ(isam_open_read(param.c_str()), 0);
  std::vector<CardRecord> cards;
  pass(&cards);
  EXPECT_GT(pass(&cards), CARDS);
  EXPECT_EQ(cards.size(), size_t(CARDS));
  ASSERT_EQ(write(release[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  pass(&cards);
  EXPECT_EQ(pass(&cards), 3);
  EXPECT_EQ(cards.size(), size_t(CARDS));
  for (int fd : {locked[0], locked[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
