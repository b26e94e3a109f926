// Locks between users: the lock space on file 0, record locks refused at
// once, header and node locks waited for, and the isam_lock switch.
#include <poll.h>

#include "isam_fixture.h"

namespace {

// Files: 0 LOCKS.DAT, 1 ONE.DAT (record length 40), 2 TWO.DAT (50),
// 5 K.IDX (host, node size 256) with member 6.
class LockTest : public IsamTest {
 protected:
  void SetUp() override {
    IsamTest::SetUp();
    write_data_file(path("LOCKS.DAT"), 16);
    write_data_file(path("ONE.DAT"), 40, 4000);
    write_data_file(path("TWO.DAT"), 50);
    write_index_file(path("K.IDX"), {{8}, {8}}, 256);
    open_set();
  }
  void open_set() {
    ASSERT_EQ(eng_init(3, 7, 2), 0);
    ASSERT_EQ(eng_open_file(0, path("LOCKS.DAT").c_str(), OPEN_SHARED), 0);
    ASSERT_EQ(eng_open_file(1, path("ONE.DAT").c_str(), OPEN_SHARED), 0);
    ASSERT_EQ(eng_open_file(2, path("TWO.DAT").c_str(), OPEN_SHARED), 0);
    ASSERT_EQ(eng_open_file(5, path("K.IDX").c_str(), OPEN_SHARED), 0);
    for (LockEntry& e : lck_table) e.file_number = -1;
  }
  // In a forked child: drop the parent's descriptors (their locks stay the
  // parent's) and open the set as a user of its own.
  void become_other_user() {
    eng_abandon();
    open_set();
  }
  bool free_at(int64_t at, int64_t length) { return region_free(path("LOCKS.DAT"), at, length); }
  int held() {
    int n = 0;
    for (const LockEntry& e : lck_table) n += e.file_number >= 0;
    return n;
  }
};

TEST_F(LockTest, LockSpaceLayout) {
  ASSERT_EQ(lck_data_lock(200, &eng_files[2]), 0);
  EXPECT_FALSE(free_at(67109064, 1));
  EXPECT_FALSE(free_at(67109064 + 49, 1));
  EXPECT_TRUE(free_at(67109064 + 50, 1));            // record_length long
  EXPECT_TRUE(free_at(200, 50));                     // not in file 0's own space
  ASSERT_EQ(lck_index_lock(512, &eng_files[6]), 0);  // a member locks in its host's space
  EXPECT_FALSE(free_at(512 + 5 * 33554432LL, 256));
  EXPECT_TRUE(free_at(512 + 5 * 33554432LL + 256, 1));
  EXPECT_TRUE(free_at(512 + 6 * 33554432LL, 256));
  ASSERT_EQ(lck_index_unlock(512, &eng_files[6]), 0);
  EXPECT_TRUE(free_at(512 + 5 * 33554432LL, 256));
  // Positions past 2^25 do not run into the next file's space.
  EXPECT_NE(lck_position(ENG_POSITION_LIMIT + 8, 2), lck_position(8, 3));
  EXPECT_EQ(lck_position(200, 2), 67109064);
}

// A lock never reaches into the next file's share of the lock space, and a
// length of 0 (record_length or node_size 0) locks one byte, not the rest of
// the lock file.
TEST_F(LockTest, LocksStayInTheirFilesSpace) {
  struct Case {
    const char* name;
    int16_t file;
    uint16_t record_length;
    int32_t position;
    int64_t locked;  // bytes the lock covers
  } const cases[] = {
      {"record_at_the_end_of_the_space", 1, 40, ENG_POSITION_LIMIT - 11, 11},
      {"record_past_2_to_the_25", 1, 40, 2 * ENG_POSITION_LIMIT - 1, 1},
      {"zero_length_record", 2, 0, 64, 1},
  };
  for (const Case& c : cases) {
    eng_files[c.file].header.record_length = c.record_length;
    int64_t at = lck_position(c.position, c.file);
    ASSERT_EQ(lck_data_lock(c.position, &eng_files[c.file]), 0) << c.name;
    EXPECT_FALSE(free_at(at + c.locked - 1, 1)) << c.name;
    EXPECT_TRUE(free_at(at + c.locked, ENG_POSITION_LIMIT)) << c.name;
    EXPECT_TRUE(free_at(lck_position(0, int16_t(c.file + 1)), 64)) << c.name;
    ASSERT_EQ(lck_data_unlock(c.position, &eng_files[c.file]), 0) << c.name;
    EXPECT_TRUE(free_at(at, c.locked)) << c.name;
  }
}

TEST_F(LockTest, RecordLockRefusedAtOnce) {
  ASSERT_EQ(lck_data_lock(400, &eng_files[1]), 0);
  int status = in_child([&] {
    become_other_user();
    if (lck_data_lock(400, &eng_files[1]) != ERR_LOCK_DATA) return 1;
    if (lck_data_lock(440, &eng_files[1]) != 0) return 2;  // the next record is free
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(LockTest, HeaderLockIsWaitedFor) {
  ASSERT_EQ(lck_data_lock(0, &eng_files[1]), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    become_other_user();
    bool was_taken = !free_at(lck_position(0, 1), 40);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(3);
    int16_t rc = lck_data_lock(0, &eng_files[1]);
    _exit(!was_taken ? 1 : rc != 0 ? 2 : 0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  usleep(100 * 1000);  // the child is now retrying
  ASSERT_EQ(lck_data_unlock(0, &eng_files[1]), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(ready[0]);
  close(ready[1]);
}

// Readers' locks: another reader shares the record, a writer is kept out at
// once, and a reader waits for a writer's lock instead of failing.
TEST_F(LockTest, ReadLocksShareAndWaitForWriters) {
  ASSERT_EQ(isam_lock(ISAM_LOCK_READ), 0);
  ASSERT_EQ(lck_take_record(400, 1), 0);
  EXPECT_EQ(in_child([&] {
              become_other_user();
              if (isam_lock(ISAM_LOCK_READ) != 0 || lck_take_record(400, 1) != 0) return 1;
              isam_lock(ISAM_LOCK_ON);
              return lck_take_record(400, 1) == ERR_LOCK_DATA ? 0 : 2;
            }),
            0);
  // The writer's lock position and length are those of an exclusive lock.
  EXPECT_FALSE(free_at(lck_position(400, 1), 40));
  EXPECT_TRUE(free_at(lck_position(440, 1), 1));
  ASSERT_EQ(isam_lock(ISAM_LOCK_ON), 0);
  ASSERT_EQ(lck_take_record(400, 1), 0);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    become_other_user();
    char c = 1;
    if (isam_lock(ISAM_LOCK_READ) != 0 || write(ready[1], &c, 1) != 1) _exit(3);
    _exit(lck_take_record(400, 1) == 0 ? 0 : 1);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  usleep(100 * 1000);  // the reader is now waiting
  ASSERT_EQ(isam_lock(ISAM_LOCK_OFF), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  close(ready[1]);
}

// The wait is bounded: a writer that keeps its lock makes the read fail
// with 42, as a header lock that stays taken does.
TEST_F(LockTest, ReadLockWaitIsBounded) {
  ASSERT_EQ(isam_lock(ISAM_LOCK_ON), 0);
  ASSERT_EQ(lck_take_record(400, 1), 0);
  EXPECT_EQ(in_child([&] {
              become_other_user();
              isam_lock(ISAM_LOCK_READ);
              if (lck_take_record(400, 1) != ERR_LOCK_DATA || isam_error_file != 1) return 1;
              return held() == 0 ? 0 : 2;
            }),
            0);
}

// While reads take shared locks nothing is changed: a change under a shared
// lock would let other readers see it half done.
TEST_F(LockTest, ReadLockingRefusesChanges) {
  uint8_t record[40] = {'r'};
  ASSERT_EQ(isam_lock(ISAM_LOCK_READ), 0);
  EXPECT_EQ(isam_add_record(1, record), ERR_READ_ONLY);
  EXPECT_EQ(isam_error_file, 1);
  eng_defs[1].cur_position = 80;
  eng_defs[1].cur_record = record;
  EXPECT_EQ(isam_rewrite_record(1, record), ERR_READ_ONLY);
  EXPECT_EQ(isam_delete_record(1), ERR_READ_ONLY);
  EXPECT_EQ(header_at(path("ONE.DAT")).logical_end, 63);
  ASSERT_EQ(isam_lock(ISAM_LOCK_ON), 0);
  EXPECT_EQ(isam_add_record(1, record), 0);
}

TEST_F(LockTest, NodeLockGivesUpAfterAllTries) {
  ASSERT_EQ(lck_index_lock(256, &eng_files[5]), 0);
  int status = in_child([&] {
    become_other_user();
    return lck_index_lock(256, &eng_files[6]) == ERR_LOCK_NODE ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(LockTest, LockTable) {
  isam_lock(ISAM_LOCK_ON);
  EXPECT_EQ(lck_take_record(80, 1), 0);
  EXPECT_EQ(lck_take_record(80, 1), 0);  // the same record is entered and locked once
  EXPECT_EQ(held(), 1);
  for (int i = 1; i < LCK_TABLE_SIZE; ++i) ASSERT_EQ(lck_take_record(80 + 40 * i, 1), 0);
  EXPECT_EQ(lck_take_record(80 + 40 * 32, 1), ERR_LOCK_TABLE_FULL);
  EXPECT_EQ(isam_error_file, 1);
  EXPECT_TRUE(free_at(lck_position(80 + 40 * 32, 1), 40));
  EXPECT_FALSE(free_at(lck_position(80 + 40 * 31, 1), 40));
  // Switching on again releases every record lock.
  EXPECT_EQ(isam_lock(ISAM_LOCK_ON), 0);
  EXPECT_EQ(held(), 0);
  EXPECT_TRUE(free_at(lck_position(80, 1), 40 * 32));
  isam_lock(ISAM_LOCK_SUSPEND);
  EXPECT_EQ(lck_take_record(80, 1), 0);
  EXPECT_EQ(held(), 0);  // suspended: nothing locked or entered
  EXPECT_TRUE(free_at(lck_position(80, 1), 40));
}

struct SwitchCase {
  const char* name;
  int16_t state;  // before
  bool holding;   // a record lock in the table before
  int16_t mode;
  int16_t result;
  int16_t state_after;
  bool holding_after;
};

const SwitchCase switch_cases[] = {
    {"off_on", 0, false, 2, 0, 2, false},
    {"on_with_locks", 2, true, 2, ERR_LOCKS_HELD, 2, true},
    {"suspended_with_locks", 3, true, 2, ERR_LOCKS_HELD, 3, true},
    {"release_and_off", 2, true, 0, 0, 0, false},
    {"release_and_on", 2, true, 1, 0, 2, false},
    {"negative_is_1", 3, true, -1, 0, 2, false},
    {"suspend", 2, true, 3, 0, 3, true},
    {"suspend_while_off", 0, false, 3, 0, 0, false},
    {"resume", 3, false, 4, 0, 2, false},
    {"resume_while_on", 2, false, 4, 0, 2, false},
    {"above_the_read_mode", 2, true, 6, 0, 2, true},
    {"read_from_off", 0, false, ISAM_LOCK_READ, 0, LCK_STATE_READ, false},
    {"read_with_locks", 2, true, ISAM_LOCK_READ, ERR_LOCKS_HELD, 2, true},
    {"read_released_by_0", LCK_STATE_READ, true, 0, 0, 0, false},
    {"read_released_by_1", LCK_STATE_READ, true, 1, 0, 2, false},
    {"suspend_while_reading", LCK_STATE_READ, true, 3, 0, LCK_STATE_READ, true},
};

class SwitchTest : public LockTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchTest, Mode) {
  const SwitchCase& c = GetParam();
  isam_lock(ISAM_LOCK_ON);
  if (c.holding) {
    ASSERT_EQ(lck_take_record(120, 1), 0);
  }
  lck_state = c.state;
  EXPECT_EQ(isam_lock(c.mode), c.result);
  EXPECT_EQ(isam_error, c.result);
  EXPECT_EQ(lck_state, c.state_after);
  EXPECT_EQ(held() > 0, c.holding_after);
  EXPECT_EQ(free_at(lck_position(120, 1), 40), !c.holding_after);
}

INSTANTIATE_TEST_SUITE_P(Modes, SwitchTest, ::testing::ValuesIn(switch_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- flushes shared between programs ---------------------------------------------

int sync_started[2], sync_resume[2];
int stopping_sync(int fd) {
  char c = 's';
  if (write(sync_started[1], &c, 1) != 1 || read(sync_resume[0], &c, 1) != 1) return -EIO;
  return os_posix_ops.sync(fd);
}

// While one program's sync is under way, two others flush the same file:
// they wait for it, and then the sync the first of them makes covers the
// other's writes too. A flush after that syncs again.
TEST_F(LockTest, FlushesThatWaitedShareOneSync) {
  eng_commit_open();
  ASSERT_EQ(eng_flush(), 0);  // what opening wrote
  uint64_t written = 0, synced = 0;
  ASSERT_TRUE(eng_commit_counts(1, &written, &synced)) << "/dev/shm holds the counts";
  const uint64_t before = written;
  ASSERT_EQ(pipe(sync_started), 0);
  ASSERT_EQ(pipe(sync_resume), 0);
  auto flushing = [this](bool stopping) {
    return ts_start_child([this, stopping] {
      become_other_user();
      eng_commit_open();
      eng_commit_wait_ns = 600L * 1000 * 1000 * 1000;
      static OsFileOps stopping_ops = os_posix_ops;
      stopping_ops.sync = stopping_sync;
      if (stopping)
        os_file_ops = &stopping_ops;
      else
        os_fault_install();
      if (eng_write_headers(&eng_files[1]) != 0 || eng_flush() != 0) return 100;
      return stopping ? 0 : os_fault_syncs();
    });
  };
  pid_t first = flushing(true);
  char c;
  ASSERT_EQ(read(sync_started[0], &c, 1), 1);  // its sync has begun, the others' tickets follow
  pid_t waiters[2] = {flushing(false), flushing(false)};
  for (int polls = 0;
       eng_commit_counts(1, &written, &synced) && written < before + 3 && polls < 100000; ++polls)
    usleep(100);
  ASSERT_EQ(written, before + 3);
  ASSERT_EQ(write(sync_resume[1], &c, 1), 1);
  EXPECT_EQ(ts_wait_child(first).status, 0);
  int syncs = 0;
  for (pid_t w : waiters) syncs += ts_wait_child(w).status;
  EXPECT_EQ(syncs, 1);
  ASSERT_TRUE(eng_commit_counts(1, &written, &synced));
  EXPECT_EQ(synced, before + 3);

  os_fault_install();
  ASSERT_EQ(eng_write_headers(&eng_files[1]), 0);
  ASSERT_EQ(eng_flush(), 0);
  EXPECT_EQ(os_fault_syncs(), 1);
  os_fault_remove();
  for (int fd : {sync_started[0], sync_started[1], sync_resume[0], sync_resume[1]}) close(fd);
}

}  // namespace
