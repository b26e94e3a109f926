// The fault-injecting file layer that crash and disk-failure tests build on.
#include <fcntl.h>

#include "isam_fixture.h"

namespace {

class FaultLayer : public IsamTest {
 protected:
  void SetUp() override {
    IsamTest::SetUp();
    os_fault_install();
    fd_ = os_file_ops->create(AT_FDCWD, path("F").c_str(), true);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) os_file_ops->close(fd_);
    IsamTest::TearDown();
  }
  long put(int64_t at, const std::string& text) {
    return os_file_ops->write(fd_, at, text.data(), text.size());
  }
  std::string content() {
    std::vector<uint8_t> b = file_bytes(path("F"));
    return std::string(b.begin(), b.end());
  }
  int fd_ = -1;
};

TEST_F(FaultLayer, FailsTheNthWriteOnceOrFromThenOn) {
  os_fault_fail_write(2, ENOSPC, false);
  EXPECT_EQ(put(0, "a"), 1);
  EXPECT_EQ(put(1, "b"), -ENOSPC);
  EXPECT_EQ(put(1, "c"), 1);
  os_fault_fail_sync(1, EIO, true);
  EXPECT_EQ(os_file_ops->sync(fd_), -EIO);
  EXPECT_EQ(os_file_ops->sync(fd_), -EIO);
  os_fault_clear();
  EXPECT_EQ(os_file_ops->sync(fd_), 0);
  EXPECT_EQ(content(), "ac");
}

TEST_F(FaultLayer, CrashDropsChosenUnsyncedWrites) {
  ASSERT_EQ(put(0, "base"), 4);
  ASSERT_EQ(os_file_ops->sync(fd_), 0);
  EXPECT_TRUE(os_fault_pending().empty());
  ASSERT_EQ(put(0, "BA"), 2);     // pending 0: dropped
  ASSERT_EQ(put(2, "SE"), 2);     // pending 1: kept
  ASSERT_EQ(put(4, "-tail"), 5);  // pending 2: dropped, so the file is short again
  ASSERT_EQ(os_fault_pending().size(), 3u);
  EXPECT_EQ(os_fault_pending()[2].position, 4);
  os_fault_crash({true, false, true});
  EXPECT_EQ(content(), "baSE");
  EXPECT_TRUE(os_fault_pending().empty());
}

// A write cut off inside: its head reaches the disk or its tail, the rest of
// it stays as it was, and so does a later write kept whole.
TEST_F(FaultLayer, CrashCutsAWriteOffAtAnOffset) {
  struct Case {
    bool keep_head;
    const char* left;
  } cases[] = {{true, "ABCdefgh!"}, {false, "abcDEFGH!"}};
  for (const Case& c : cases) {
    ASSERT_EQ(put(0, "abcdefgh"), 8);
    ASSERT_EQ(os_file_ops->sync(fd_), 0);
    ASSERT_EQ(put(0, "ABCDEFGH"), 8);
    ASSERT_EQ(put(8, "!"), 1);
    os_fault_crash({false, false}, {OsTear{0, 3, c.keep_head}});
    EXPECT_EQ(content(), c.left) << c.keep_head;
  }
}

// A sync that failed covers nothing: its writes may still be lost.
TEST_F(FaultLayer, FailedSyncLeavesWritesPending) {
  ASSERT_EQ(put(0, "x"), 1);
  os_fault_fail_sync(1, EIO, false);
  EXPECT_EQ(os_file_ops->sync(fd_), -EIO);
  EXPECT_EQ(os_fault_pending().size(), 1u);
  os_fault_crash({true});
  EXPECT_EQ(content(), "");
}

}  // namespace
