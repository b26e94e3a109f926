// Reads through the file's mapping: another process grows the index far past
// what was mapped, and every key it added is then found with no read reaching
// the file layer's read; a block that reaches past the end of the file fails
// as read's short read does, with or without the mapping; and which file
// systems are mapped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <sys/stat.h>

#include "index_fixture.h"
#include "os.h"

namespace {

constexpr int KEY = 60;
constexpr int NODE = 512;

std::vector<uint8_t> numbered_key(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "K%08d", i);
  return text_key(b, KEY);
}

int64_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

struct CountedReads {
  static inline int calls = 0;
  static long read(int fd, int64_t position, void* buffer, size_t length) {
    ++calls;
    return os_posix_ops.read(fd, position, buffer, length);
  }
};

class Mapping : public IndexSetTest {};

TEST_F(Mapping, FollowsAnotherProcessGrowingTheFile) {
  open_set({MemberShape{KEY}}, NODE);
  ASSERT_EQ(idx_add_key(INDEX_FILE, numbered_key(0).data(), 1, 0), 0);
  ASSERT_EQ(idx_find_eq(INDEX_FILE, numbered_key(0).data()), 1);
  FileControl* host = eng_host(member());
  ASSERT_NE(host->mapping.base, nullptr) << "the test directory is on a local file system";
  int64_t reserved = host->mapping.reserved;

  // The other process adds keys until the file is longer than all this one mapped.
  std::string path = dir + "/TEST.IDX";
  int added[2];
  ASSERT_EQ(pipe(added), 0);
  pid_t writer = ts_start_child([&] {
    close(added[0]);
    if (open_index_set(dir, 1, NODE) != 0) return 10;
    int n = 1;
    for (; file_size(path) <= reserved + 4 * NODE; ++n)
      if (idx_add_key(INDEX_FILE, numbered_key(n).data(), 1 + n, 0) != 0) return 11;
    close_index_set();
    return write(added[1], &n, sizeof n) == ssize_t(sizeof n) ? 0 : 12;
  });
  close(added[1]);
  int n = 0;
  ASSERT_EQ(read(added[0], &n, sizeof n), ssize_t(sizeof n));
  close(added[0]);
  ASSERT_EQ(ts_wait_child(writer).status, 0);

  OsFileOps counted = os_posix_ops;
  counted.read = CountedReads::read;
  os_file_ops = &counted;
  CountedReads::calls = 0;
  int found = 0;
  for (int i = 0; i < n; ++i) found += idx_find_eq(INDEX_FILE, numbered_key(i).data()) == 1 + i;
  os_file_ops = &os_posix_ops;
  EXPECT_EQ(found, n);
  EXPECT_EQ(CountedReads::calls, 0);
  EXPECT_GT(host->mapping.reserved, reserved);
  EXPECT_EQ(host->mapping.size, file_size(path));
}

// A reader keeps the interior nodes it has checked and takes them again
// while the file holds the same bytes; a node another program wrote since,
// here one that writes no check, is read and checked again.
TEST_F(Mapping, KeptInteriorNodesLastWhileTheFileHoldsThem) {
  open_set({MemberShape{KEY}}, NODE);
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(idx_add_key(INDEX_FILE, numbered_key(i).data(), 1 + i, 0), 0);
  FileControl* m = member();
  int levels = 1;
  for (NodeBuffer* b = idx_get_node(idx_root(m), m); b && !b->leaf; ++levels)
    b = idx_get_node(idx_entry_child(b, 1), m);
  ASSERT_GE(levels, 3);
  auto takes_of_a_find = [&](int i) {
    uint32_t before = idx_kept_takes;
    EXPECT_EQ(idx_find_eq(INDEX_FILE, numbered_key(i).data()), 1 + i);
    return int(idx_kept_takes - before);
  };
  (void)takes_of_a_find(7);
  EXPECT_EQ(takes_of_a_find(7), levels - 1);

  // The root written again by a program without the check: the same entries.
  int32_t root = idx_root(m);
  std::vector<uint8_t> image(NODE);
  int fd = ::open((dir + "/TEST.IDX").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pread(fd, image.data(), NODE, root), NODE);
  int at = NODE_HEADER_SIZE + eng_get_u16(image.data() + NODE_USED_OFFSET);
  for (int i = 0; i < IDX_CHECK_SIZE && at + i < NODE; ++i) image[size_t(at + i)] ^= 0xA5;
  ASSERT_EQ(pwrite(fd, image.data(), NODE, root), NODE);
  ::close(fd);
  uint32_t torn = idx_torn_reads;
  EXPECT_EQ(takes_of_a_find(7), levels - 2);
  EXPECT_EQ(idx_torn_reads - torn, 1u);  // its check failed: read again under a lock
  EXPECT_EQ(takes_of_a_find(7), levels - 1);
}

TEST_F(Mapping, BlockPastTheEndFailsAsAShortRead) {
  open_set({MemberShape{KEY}}, NODE);
  ASSERT_EQ(idx_add_key(INDEX_FILE, numbered_key(0).data(), 1, 0), 0);
  FileControl* host = eng_host(member());
  int64_t size = file_size(dir + "/TEST.IDX");
  ASSERT_GE(size, 2 * NODE);
  std::vector<uint8_t> direct(NODE);
  ASSERT_EQ(os_posix_ops.read(host->handle, size - NODE, direct.data(), NODE), NODE);

  OsFileOps unmapped = os_posix_ops;
  unmapped.map = nullptr;
  for (const OsFileOps* table : {&os_posix_ops, static_cast<const OsFileOps*>(&unmapped)}) {
    SCOPED_TRACE(table == &os_posix_ops ? "mapped" : "read");
    os_file_ops = table;
    std::vector<uint8_t> got(NODE);
    EXPECT_EQ(eng_block_io(0, host, int32_t(size - NODE), got.data(), NODE), 0);
    EXPECT_EQ(got, direct);
    EXPECT_EQ(eng_block_io(0, host, int32_t(size - NODE + 1), got.data(), NODE), ERR_READ);
    EXPECT_EQ(eng_block_io(0, host, int32_t(size), got.data(), 1), ERR_READ);
  }
  os_file_ops = &os_posix_ops;
}

// Only local file systems are mapped: procfs, like a network file system,
// is read through read.
TEST(MappingFileSystems, LocalOnesAreMappedOthersAreNot) {
  TempDir tmp("orvane-map", TempPlace::memory);
  std::string shm = tmp.path;
  ASSERT_FALSE(shm.empty());
  write_file(shm + "/F", std::vector<uint8_t>(100, 'x'));
  struct Case {
    std::string path;
    bool mapped;
  } cases[] = {{shm + "/F", true}, {"/proc/self/status", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    OsMapping m{};
    EXPECT_EQ(os_posix_ops.map(fd, &m), c.mapped ? 0 : -ENOTSUP);
    EXPECT_EQ(m.base != nullptr, c.mapped);
    if (c.mapped) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.base), 100), std::string(100, 'x'));
    }
    os_posix_ops.unmap(&m);
    ::close(fd);
  }
}

}  // namespace
