// Data files: allocation, growth with pre-marked slots, release and the
// deleted-record chain, checked against the bytes on disk.
#include "isam_fixture.h"

namespace {

class DataTest : public IsamTest {
 protected:
  // File 0 carries the locks; file 1 is the data file under test.
  void open_set(int record_length, int grow_size) {
    write_data_file(path("LOCKS.DAT"), 16);
    write_data_file(path("D.DAT"), record_length, grow_size);
    ASSERT_EQ(eng_init(3, 2, 2), 0);
    ASSERT_EQ(eng_open_file(0, path("LOCKS.DAT").c_str(), 0), 0);
    ASSERT_EQ(eng_open_file(1, path("D.DAT").c_str(), 0), 0);
  }
  FileHeader disk() { return header_at(path("D.DAT")); }
  std::vector<uint8_t> bytes() { return file_bytes(path("D.DAT")); }
  // Positions whose first byte on disk is 0xFF, from `from` in steps of `step`.
  std::vector<int> marks(int from, int step) {
    std::vector<uint8_t> b = bytes();
    std::vector<int> out;
    for (size_t q = size_t(from); q < b.size(); q += size_t(step))
      if (b[q] == 0xFF) out.push_back(int(q));
    return out;
  }
};

TEST_F(DataTest, GrowthPremarksNewSlots) {
  open_set(100, 1024);
  EXPECT_EQ(dat_new_record(1), 100);
  EXPECT_EQ(disk().logical_end, 199);
  EXPECT_EQ(disk().physical_end, 1023);
  EXPECT_EQ(bytes().size(), 1024u);
  EXPECT_EQ(bytes()[1023], 0xFF);
  EXPECT_EQ(marks(100, 100), (std::vector<int>{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}));
  EXPECT_EQ(dat_new_record(1), 200);
  EXPECT_EQ(disk().physical_end, 1023);
  for (int p = 300; p <= 900; p += 100) ASSERT_EQ(dat_new_record(1), p);
  EXPECT_EQ(disk().logical_end, 999);
  // The allocation that passes the physical end grows it by grow_size again.
  EXPECT_EQ(dat_new_record(1), 1000);
  EXPECT_EQ(disk().logical_end, 1099);
  EXPECT_EQ(disk().physical_end, 2047);
  EXPECT_EQ(marks(1000, 100),
            (std::vector<int>{1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800, 1900, 2000}));
  EXPECT_EQ(bytes()[2047], 0xFF);
}

TEST_F(DataTest, SmallGrowthFollowsTheLogicalEnd) {
  open_set(100, 64);
  EXPECT_EQ(dat_new_record(1), 100);
  EXPECT_EQ(disk().physical_end, 199);
  EXPECT_EQ(dat_new_record(1), 200);
  EXPECT_EQ(disk().physical_end, 299);
  // Each new slot is on disk, marked deleted, before the header hands it out.
  EXPECT_EQ(bytes().size(), 300u);
  EXPECT_EQ(marks(100, 100), (std::vector<int>{100, 200}));
}

// A full disk at any write of an allocation: the allocation fails with 37,
// the header on disk stays as it was and never claims bytes the file lacks,
// and once there is room again the same slot is handed out.
TEST_F(DataTest, FullDiskFailsTheAllocationAndKeepsTheHeader) {
  struct Case {
    const char* name;
    int record_length, grow_size;
  } const cases[] = {
      {"growth_with_premarked_slots", 100, 1024},
      {"growth_slot_by_slot", 100, 64},
  };
  for (const Case& c : cases) {
    bool allocated = false;
    for (int n = 1; !allocated && n < 40; ++n) {
      SCOPED_TRACE(std::string(c.name) + ", write " + std::to_string(n));
      open_set(c.record_length, c.grow_size);
      ASSERT_EQ(dat_new_record(1), 100);  // the first growth, then a full disk at the next
      for (int32_t p = 200; p <= disk().physical_end - c.record_length + 1; p += c.record_length)
        ASSERT_EQ(dat_new_record(1), p);
      FileHeader before = disk();
      int32_t expected = before.logical_end + 1;
      os_fault_install();
      os_fault_fail_write(n, ENOSPC, true);
      int32_t p = dat_new_record(1);
      os_fault_remove();
      if (p != 0) {
        allocated = true;  // n passed the last write of the allocation
        EXPECT_EQ(p, expected);
      } else {
        EXPECT_EQ(engine_error, ERR_WRITE);
        FileHeader after = disk();
        EXPECT_EQ(after.logical_end, before.logical_end);
        EXPECT_EQ(after.physical_end, before.physical_end);
        EXPECT_EQ(after.free_head, 0);
        EXPECT_TRUE(region_free(path("LOCKS.DAT"), lck_position(0, 1), 100));
        EXPECT_TRUE(region_free(path("LOCKS.DAT"), lck_position(expected, 1), 100));
        EXPECT_EQ(dat_new_record(1), expected);
      }
      EXPECT_GT(int64_t(bytes().size()), int64_t(disk().logical_end));
      eng_abandon();
    }
    EXPECT_TRUE(allocated) << c.name;
  }
}

TEST_F(DataTest, ReleaseChainIsLastInFirstOut) {
  open_set(100, 1024);
  for (int p = 100; p <= 300; p += 100) ASSERT_EQ(dat_new_record(1), p);
  ASSERT_EQ(dat_release_record(1, 200), 0);
  ASSERT_EQ(dat_release_record(1, 300), 0);
  EXPECT_EQ(disk().free_head, 300);
  std::vector<uint8_t> b = bytes();
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 300, b.begin() + 305),
            (std::vector<uint8_t>{0xFF, 200, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 200, b.begin() + 205),
            (std::vector<uint8_t>{0xFF, 0, 0, 0, 0}));

  // The head again is refused and changes nothing.
  std::vector<uint8_t> before = bytes();
  EXPECT_EQ(dat_release_record(1, 300), ERR_ALREADY_FREE);
  EXPECT_EQ(bytes(), before);

  EXPECT_EQ(dat_new_record(1), 300);
  EXPECT_EQ(dat_new_record(1), 200);
  EXPECT_EQ(dat_new_record(1), 400);
  EXPECT_EQ(disk().free_head, 0);
}

TEST_F(DataTest, BrokenChainHeadGives31) {
  open_set(100, 1024);
  ASSERT_EQ(dat_new_record(1), 100);
  ASSERT_EQ(dat_release_record(1, 100), 0);
  uint8_t live = 0;
  ASSERT_EQ(eng_block_io(1, &eng_files[1], 100, &live, 1), 0);
  std::vector<uint8_t> before = bytes();
  EXPECT_EQ(dat_new_record(1), 0);
  EXPECT_EQ(engine_error, ERR_BAD_FREE_CHAIN);
  EXPECT_EQ(bytes(), before);
  // The header lock was given back.
  EXPECT_TRUE(region_free(path("LOCKS.DAT"), lck_position(0, 1), 100));
}

TEST_F(DataTest, PositionChecks) {
  open_set(100, 1024);
  uint8_t buf[100] = {};
  EXPECT_EQ(dat_read_record(1, 0, buf), ERR_NULL_POSITION);
  EXPECT_EQ(dat_read_record(1, 100, buf), ERR_BEYOND_END);
  EXPECT_EQ(dat_write_record(1, 99, nullptr), ERR_NO_BUFFER);
  // Another user grows the file: the position is accepted after a re-read.
  FileHeader grown = disk();
  grown.logical_end = 199;
  grown.physical_end = 199;
  uint8_t raw[ENG_HEADER_SIZE];
  eng_header_encode(grown, raw);
  int fd = ::open(path("D.DAT").c_str(), O_RDWR);
  ASSERT_EQ(::pwrite(fd, raw, sizeof raw, 0), long(sizeof raw));
  ::close(fd);
  EXPECT_EQ(eng_files[1].header.logical_end, 99);
  EXPECT_EQ(dat_write_record(1, 100, buf), 0);
  EXPECT_EQ(eng_files[1].header.logical_end, 199);
}

// The header write that would hand out a new record fails: the record's lock
// and the header lock are both given back.
TEST_F(DataTest, FailedHeaderWriteReleasesTheNewLock) {
  open_set(100, 1024);
  ASSERT_EQ(dat_new_record(1), 100);
  ASSERT_EQ(dat_release_record(1, 100), 0);
  os_fault_install();
  os_fault_fail_write(1, ENOSPC, false);
  EXPECT_EQ(dat_new_record(1), 0);
  EXPECT_EQ(engine_error, ERR_WRITE);
  EXPECT_TRUE(region_free(path("LOCKS.DAT"), lck_position(100, 1), 100));
  EXPECT_TRUE(region_free(path("LOCKS.DAT"), lck_position(0, 1), 100));
  EXPECT_EQ(disk().free_head, 100);
  EXPECT_EQ(dat_new_record(1), 100);
  EXPECT_FALSE(region_free(path("LOCKS.DAT"), lck_position(100, 1), 100));  // handed out locked
}

}  // namespace
