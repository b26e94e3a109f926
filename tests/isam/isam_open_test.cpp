// Opening single files: the header checks in their fixed order, header
// blocks of members, sharing modes, and the budget of open handles.
#include <sys/stat.h>

#include "isam_fixture.h"

namespace {

struct HeaderCase {
  const char* name;
  void (*mutate)(FileHeader&);
  int16_t error;
};

const HeaderCase header_cases[] = {
    {"fit", [](FileHeader&) {}, 0},
    {"file_type", [](FileHeader& h) { h.file_type = 3; }, ERR_BAD_FILE_TYPE},
    {"node_too_big", [](FileHeader& h) { h.node_size = 257; }, ERR_NODE_TOO_BIG},
    {"version", [](FileHeader& h) { h.version = 96; }, ERR_BAD_VERSION},
    {"key_too_long", [](FileHeader& h) { h.key_length = 65; }, ERR_KEY_TOO_LONG},
    {"negative_key_length", [](FileHeader& h) { h.key_length = -1; }, ERR_KEY_TOO_LONG},
    {"status_c", [](FileHeader& h) { h.status = 'c'; }, ERR_FILE_MARKED_C},
    {"member_count", [](FileHeader& h) { h.member_count = 32; }, ERR_MEMBER_FILE},
    {"member_number", [](FileHeader& h) { h.member_number = 1; }, ERR_MEMBER_FILE},
    {"negative_member_number", [](FileHeader& h) { h.member_number = -1; }, ERR_MEMBER_FILE},
    // A data file's first record follows its header: it has no member blocks.
    {"data_file_with_members",
     [](FileHeader& h) {
       h.file_type = FILE_TYPE_DATA;
       h.member_count = 1;
     },
     ERR_MEMBER_FILE},
    {"status", [](FileHeader& h) { h.status = 1; }, ERR_FILE_MARKED},
    {"key_type_2", [](FileHeader& h) { h.key_type = 2; }, ERR_BAD_KEY_TYPE},
    {"key_type_3", [](FileHeader& h) { h.key_type = 3; }, ERR_BAD_KEY_TYPE},
    {"members_beyond_table", [](FileHeader& h) { h.member_count = 2; }, ERR_BAD_FILE_NUMBER},
    // The order decides when several checks fail.
    {"type_before_version",
     [](FileHeader& h) {
       h.file_type = 5;
       h.version = 1;
     },
     ERR_BAD_FILE_TYPE},
    {"version_before_c",
     [](FileHeader& h) {
       h.version = 1;
       h.status = 'c';
     },
     ERR_BAD_VERSION},
    {"c_before_member",
     [](FileHeader& h) {
       h.status = 'c';
       h.member_number = 3;
     },
     ERR_FILE_MARKED_C},
    {"member_before_status",
     [](FileHeader& h) {
       h.member_count = 40;
       h.status = 7;
     },
     ERR_MEMBER_FILE},
};

class HeaderCheck : public IsamTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderCheck, OpenRefusesInOrder) {
  FileHeader h{};
  h.version = ENG_FILE_VERSION;
  h.node_size = 256;
  h.file_type = FILE_TYPE_INDEX;
  h.key_length = 8;
  h.open_mode = OPEN_SHARED;
  h.logical_end = 255;
  h.physical_end = 255;
  GetParam().mutate(h);
  write_headers(path("A.IDX"), {h});
  ASSERT_EQ(eng_init(3, 3, 2), 0);
  EXPECT_EQ(eng_open_file(1, path("A.IDX").c_str(), OPEN_SHARED), GetParam().error);
  EXPECT_EQ(engine_error, GetParam().error);
  if (GetParam().error) {
    EXPECT_EQ(eng_files[1].open_state, 'n');
    EXPECT_EQ(eng_open_count, 0);  // the handle is closed again
  } else {
    EXPECT_EQ(eng_files[1].open_state, 'y');
    EXPECT_EQ(eng_close_file(1, OPEN_SHARED), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Headers, HeaderCheck, ::testing::ValuesIn(header_cases),
                         [](const auto& p) { return std::string(p.param.name); });

using OpenTest = IsamTest;

TEST_F(OpenTest, MembersShareTheHostFile) {
  write_index_file(path("M.IDX"), {{8}, {6}, {10, 0, 1}}, 256);
  ASSERT_EQ(eng_init(3, 6, 2), 0);
  ASSERT_EQ(eng_open_file(2, path("M.IDX").c_str(), OPEN_SHARED), 0);
  EXPECT_EQ(eng_files[3].open_state, 'y');
  EXPECT_EQ(eng_files[4].open_state, 'y');
  EXPECT_EQ(eng_files[4].handle, -1);
  EXPECT_EQ(eng_files[4].header.key_length, 10);
  EXPECT_EQ(eng_host(&eng_files[4]), &eng_files[2]);
  // Writing through the last member writes all three blocks.
  eng_files[2].header.key_count = 11;
  eng_files[3].header.key_count = 22;
  eng_files[4].header.key_count = 33;
  ASSERT_EQ(eng_write_headers(&eng_files[4]), 0);
  EXPECT_EQ(header_at(path("M.IDX"), 0).key_count, 11);
  EXPECT_EQ(header_at(path("M.IDX"), 1).key_count, 22);
  EXPECT_EQ(header_at(path("M.IDX"), 2).key_count, 33);
  EXPECT_EQ(header_at(path("M.IDX"), 2).member_number, 2);
  // Another file may not take a member's number, nor may a member be closed.
  write_data_file(path("D.DAT"), 20);
  EXPECT_EQ(eng_open_file(3, path("D.DAT").c_str(), OPEN_SHARED), ERR_NUMBER_IN_USE);
  EXPECT_EQ(eng_close_file(3, OPEN_SHARED), ERR_MEMBER_FILE);
  EXPECT_EQ(eng_close_file(2, OPEN_SHARED), 0);
  EXPECT_EQ(eng_files[4].open_state, 'n');
}

// Rewrites header block k of a file.
void patch_block(const std::string& file, int k, void (*mutate)(FileHeader&)) {
  std::vector<uint8_t> bytes = file_bytes(file);
  FileHeader h;
  eng_header_decode(bytes.data() + ENG_HEADER_SIZE * k, &h);
  mutate(h);
  eng_header_encode(h, bytes.data() + ENG_HEADER_SIZE * k);
  put_file(file, bytes.data(), bytes.size());
}

// Every entry finds its host through its block's member number: a block
// that names another number is refused at open and at every re-read, and
// leaves the entries (which may belong to other files) as they were.
TEST_F(OpenTest, MemberBlocksMustCarryTheirOwnNumber) {
  struct Case {
    const char* name;
    int block;
    void (*mutate)(FileHeader&);
  } const cases[] = {
      {"first_member_says_2", 1, [](FileHeader& h) { h.member_number = 2; }},
      {"last_member_says_1", 2, [](FileHeader& h) { h.member_number = 1; }},
      {"member_says_host", 2, [](FileHeader& h) { h.member_number = 0; }},
      {"member_negative", 1, [](FileHeader& h) { h.member_number = -1; }},
  };
  for (const Case& c : cases) {
    write_index_file(path("M.IDX"), {{8}, {6}, {10, 0, 1}}, 256);
    patch_block(path("M.IDX"), c.block, c.mutate);
    ASSERT_EQ(eng_init(3, 6, 2), 0);
    eng_files[3].header.key_length = 7;  // left from another file
    EXPECT_EQ(eng_open_file(2, path("M.IDX").c_str(), OPEN_SHARED), ERR_MEMBER_FILE) << c.name;
    for (int n = 2; n <= 4; ++n) EXPECT_EQ(eng_files[n].open_state, 'n') << c.name;
    EXPECT_EQ(eng_files[3].header.key_length, 7) << c.name;
    EXPECT_EQ(eng_open_count, 0) << c.name;

    write_index_file(path("M.IDX"), {{8}, {6}, {10, 0, 1}}, 256);
    ASSERT_EQ(eng_open_file(2, path("M.IDX").c_str(), OPEN_SHARED), 0);
    patch_block(path("M.IDX"), c.block, c.mutate);
    EXPECT_EQ(eng_read_headers(&eng_files[2]), ERR_MEMBER_FILE) << c.name;
    EXPECT_EQ(eng_files[3].header.member_number, 1) << c.name;
    EXPECT_EQ(eng_files[4].header.member_number, 2) << c.name;
    eng_abandon();
  }
}

// The fields that fix the node and key layout never change while a file is
// open: a re-read that finds them changed (the file was written over) is
// refused and leaves every entry as it was, on every path that re-reads, the
// key-count update included. Fields the parameter file also gives keep the
// code of that check at open (13 type and record length, 115 the key); the
// others give 36. Other fields are taken.
TEST_F(OpenTest, ReReadRefusesAChangedLayout) {
  struct Case {
    const char* name;
    void (*mutate)(FileHeader&);
    int16_t error;
  } const cases[] = {
      {"node_size", [](FileHeader& h) { h.node_size = 128; }, ERR_READ},
      {"key_length", [](FileHeader& h) { h.key_length = 64; }, ERR_PARAM_KEY_LENGTH},
      {"record_length", [](FileHeader& h) { h.record_length = 512; }, ERR_BAD_FILE_TYPE},
      {"file_type", [](FileHeader& h) { h.file_type = FILE_TYPE_PREFIXED; }, ERR_BAD_FILE_TYPE},
      {"key_type", [](FileHeader& h) { h.key_type = 4; }, ERR_READ},
      {"duplicates", [](FileHeader& h) { h.duplicates = 1; }, ERR_PARAM_KEY_LENGTH},
      {"leaf_bytes_max", [](FileHeader& h) { ++h.leaf_bytes_max; }, ERR_READ},
      {"branch_bytes_max", [](FileHeader& h) { ++h.branch_bytes_max; }, ERR_READ},
      {"leaf_slots", [](FileHeader& h) { ++h.leaf_slots; }, ERR_READ},
      {"branch_slots", [](FileHeader& h) { ++h.branch_slots; }, ERR_READ},
      {"root_and_count", [](FileHeader& h) { h.root_node = 256, h.key_count = 5; }, 0},
  };
  for (const Case& c : cases) {
    write_data_file(path("LOCKS.DAT"), 16);
    write_index_file(path("M.IDX"), {{8}, {6}}, 256);
    ASSERT_EQ(eng_init(3, 4, 2), 0);
    ASSERT_EQ(eng_open_file(0, path("LOCKS.DAT").c_str(), OPEN_SHARED), 0);
    ASSERT_EQ(eng_open_file(2, path("M.IDX").c_str(), OPEN_SHARED), 0);
    FileHeader opened = eng_files[3].header;
    patch_block(path("M.IDX"), 1, c.mutate);
    FileHeader on_disk = header_at(path("M.IDX"), 1);
    EXPECT_EQ(eng_read_headers(&eng_files[2]), c.error) << c.name;
    FileHeader now = eng_files[3].header;
    const FileHeader& expected = c.error ? opened : on_disk;
    EXPECT_EQ(std::memcmp(&now, &expected, sizeof now), 0) << c.name;
    eng_files[3].header = opened;
    EXPECT_EQ(eng_add_key_count(&eng_files[3], 1), c.error) << c.name;
    EXPECT_EQ(header_at(path("M.IDX"), 1).key_count, on_disk.key_count + (c.error ? 0 : 1))
        << c.name;
    eng_abandon();
  }
}

// An index whose header claims a member where the parameter file puts an
// open data file: the open of the set fails and keeps no descriptor.
TEST_F(OpenTest, FailedSetOpenKeepsNoDescriptor) {
  write_data_file(path("LOCKS.DAT"), 16);
  write_data_file(path("DATA.DAT"), 40, 400);
  write_index_file(path("TWO.IDX"), {{10}, {10}}, 256);
  write_text(path("SET.DDL"),
             "4 1 2 2\n0 LOCKS.DAT 16 0 0 0\n2 DATA.DAT 40 400 0 1\n"
             "1 TWO.IDX 10 0 0 0 0 0 0 32 1\n2 10 0\n");
  auto descriptors = [] {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) >= 0;
    return n;
  };
  int before = descriptors();
  EXPECT_EQ(isam_open(path("SET.DDL").c_str()), ERR_NUMBER_IN_USE);
  EXPECT_EQ(descriptors(), before);
  // Nothing is left holding the files exclusively either.
  EXPECT_EQ(isam_open(path("SET.DDL").c_str()), ERR_NUMBER_IN_USE);
  EXPECT_EQ(descriptors(), before);
}

// The header's open_mode is whatever the last opener wrote: the handle
// budget goes by the mode this engine opened with.
TEST_F(OpenTest, AnotherOpenersModeChangesNothingHere) {
  write_data_file(path("D.DAT"), 20);
  ASSERT_EQ(eng_init(3, 3, 2), 0);
  ASSERT_EQ(eng_open_file(1, path("D.DAT").c_str(), OPEN_SHARED), 0);
  patch_block(path("D.DAT"), 0, [](FileHeader& h) { h.open_mode = OPEN_SHARED | OPEN_PERMANENT; });
  ASSERT_EQ(eng_read_headers(&eng_files[1]), 0);
  EXPECT_EQ(eng_files[1].header.open_mode, OPEN_SHARED | OPEN_PERMANENT);
  EXPECT_EQ(eng_files[1].mode, OPEN_SHARED);
  EXPECT_NE(eng_lru_touch(&eng_files[1]), 0);  // still in the budget
  EXPECT_EQ(eng_close_lru(), 1);
  EXPECT_EQ(eng_files[1].open_state, 'v');
}

// The files of the set as a program outside the engine sees them: one per
// host, with the identity of the file behind the descriptor.
TEST_F(OpenTest, ListsTheFilesOfTheSet) {
  write_data_file(path("L.DAT"), 16);
  write_index_file(path("M.IDX"), {{8}, {6}, {10, 0, 1}}, 256);
  write_data_file(path("D.DAT"), 20);
  ASSERT_EQ(eng_init(3, 6, 2), 0);
  ASSERT_EQ(eng_open_file(0, path("L.DAT").c_str(), OPEN_SHARED), 0);
  ASSERT_EQ(eng_open_file(2, path("M.IDX").c_str(), OPEN_SHARED), 0);
  ASSERT_EQ(eng_open_file(5, path("D.DAT").c_str(), OPEN_SHARED), 0);
  IsamFile files[4] = {};
  ASSERT_EQ(isam_list_files(files, 4), 3);
  const std::pair<int16_t, const char*> expected[] = {{0, "L.DAT"}, {2, "M.IDX"}, {5, "D.DAT"}};
  for (int i = 0; i < 3; ++i) {
    struct stat st;
    ASSERT_EQ(::stat(path(expected[i].second).c_str(), &st), 0);
    EXPECT_EQ(files[i].file_number, expected[i].first);
    EXPECT_EQ(std::string(files[i].path), path(expected[i].second));
    EXPECT_EQ(files[i].device, uint64_t(st.st_dev));
    EXPECT_EQ(files[i].inode, uint64_t(st.st_ino));
  }
  // A short table gets what fits and the full count.
  IsamFile one[2] = {};
  EXPECT_EQ(isam_list_files(one, 1), 3);
  EXPECT_EQ(one[0].file_number, 0);
  EXPECT_EQ(one[1].path, nullptr);
  ASSERT_EQ(eng_close_file(2, OPEN_SHARED), 0);
  EXPECT_EQ(isam_list_files(files, 4), 2);
  eng_abandon();
  EXPECT_EQ(isam_list_files(files, 4), 0);
}

// Another user's allocation lands between this open's header read and its
// write of the new open mode.
std::string racing_file;
long racing_write(int fd, int64_t position, const void* buffer, size_t length) {
  if (!racing_file.empty()) {
    uint8_t head[4];
    eng_put_i32(head, 4242);
    int other = ::open(racing_file.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(::pwrite(other, head, 4, 24), 4);  // free_head
    ::close(other);
    racing_file.clear();
  }
  return os_posix_ops.write(fd, position, buffer, length);
}

TEST_F(OpenTest, ModeWriteKeepsAnotherUsersHeaderChange) {
  write_data_file(path("D.DAT"), 20);
  ASSERT_EQ(eng_init(3, 2, 2), 0);
  static OsFileOps ops;
  ops = os_posix_ops;
  ops.write = racing_write;
  os_file_ops = &ops;
  racing_file = path("D.DAT");
  ASSERT_EQ(eng_open_file(1, path("D.DAT").c_str(), OPEN_SHARED), 0);
  os_file_ops = &os_posix_ops;
  EXPECT_TRUE(racing_file.empty());
  FileHeader h = header_at(path("D.DAT"));
  EXPECT_EQ(h.open_mode, OPEN_SHARED);
  EXPECT_EQ(h.free_head, 4242);
}

TEST_F(OpenTest, OpenModeIsStoredAndSharingHonoured) {
  write_data_file(path("D.DAT"), 20);
  ASSERT_EQ(eng_init(3, 3, 2), 0);
  ASSERT_EQ(eng_open_file(1, path("D.DAT").c_str(), 0), 0);  // exclusive
  EXPECT_EQ(header_at(path("D.DAT")).open_mode, 0);
  // A second opener is refused while the file is held exclusively.
  EXPECT_EQ(eng_open_file(2, path("D.DAT").c_str(), OPEN_SHARED), ERR_OPEN_FAILED);
  EXPECT_EQ(eng_close_file(1, 0), 0);
  ASSERT_EQ(eng_open_file(1, path("D.DAT").c_str(), OPEN_SHARED), 0);
  EXPECT_EQ(header_at(path("D.DAT")).open_mode, OPEN_SHARED);
  EXPECT_EQ(eng_open_file(2, path("D.DAT").c_str(), OPEN_SHARED), 0);
  EXPECT_EQ(eng_open_file(0, path("D.DAT").c_str(), 0), ERR_OPEN_FAILED);
}

// 24 data files and file 0: at most 20 handles, the least recently used file
// closed and transparently opened again; file 0 never.
TEST_F(OpenTest, HandleBudget) {
  const int files = 25;
  ASSERT_EQ(eng_init(3, files, 2), 0);
  for (int n = 0; n < files; ++n) {
    std::string name = path("F" + std::to_string(n) + ".DAT");
    write_data_file(name, 20);
    ASSERT_EQ(eng_open_file(int16_t(n), name.c_str(), OPEN_SHARED), 0) << n;
    EXPECT_LE(eng_open_count, ENG_HANDLE_BUDGET);
  }
  EXPECT_EQ(eng_files[0].open_state, 'y');
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(eng_files[n].open_state, 'v') << n;
  EXPECT_EQ(eng_files[6].open_state, 'y');

  // A use of file 1 opens it again and closes the then oldest (file 6).
  uint8_t record[20] = {1, 2, 3};
  uint8_t back[20] = {};
  int32_t p = dat_new_record(1);
  ASSERT_NE(p, 0);
  EXPECT_EQ(eng_files[1].open_state, 'y');
  EXPECT_EQ(eng_files[6].open_state, 'v');
  ASSERT_EQ(dat_write_record(1, p, record), 0);
  // Using every other file makes file 1 the oldest: it is closed with its
  // write unflushed, and its next use finds the record.
  for (int n = 2; n < files; ++n) ASSERT_NE(eng_check_file(int16_t(n)), nullptr);
  EXPECT_EQ(eng_files[1].open_state, 'v');
  ASSERT_EQ(dat_read_record(1, p, back), 0);
  EXPECT_EQ(back[2], 3);
  EXPECT_EQ(eng_files[0].open_state, 'y');
  EXPECT_LE(eng_open_count, ENG_HANDLE_BUDGET);

  // Closing a virtually closed file only marks it not open.
  int16_t closed = -1;
  for (int n = 1; n < files && closed < 0; ++n)
    if (eng_files[n].open_state == 'v') closed = int16_t(n);
  ASSERT_GE(closed, 0);
  int16_t count = eng_open_count;
  EXPECT_EQ(eng_close_file(closed, OPEN_SHARED), 0);
  EXPECT_EQ(eng_files[closed].open_state, 'n');
  EXPECT_EQ(eng_open_count, count);
}

TEST_F(OpenTest, StampClockWraps) {
  ASSERT_EQ(eng_init(3, 5, 2), 0);
  eng_files[0].use_stamp = 5;
  eng_files[1].use_stamp = 9;
  eng_files[2].use_stamp = 65535;
  eng_lru_clock = 65535;
  EXPECT_EQ(eng_lru_touch(&eng_files[3]), 65532);
  EXPECT_EQ(eng_files[0].use_stamp, 1);
  EXPECT_EQ(eng_files[1].use_stamp, 5);
  EXPECT_EQ(eng_files[2].use_stamp, 65531);
  EXPECT_EQ(eng_files[3].use_stamp, 65532);

  // With a stamp of 1 nothing is subtracted and the touched entry gets 0.
  eng_lru_clock = 65535;
  EXPECT_EQ(eng_lru_touch(&eng_files[4]), 0);
  EXPECT_EQ(eng_files[0].use_stamp, 1);
  EXPECT_EQ(eng_files[4].use_stamp, 0);

  eng_files[1].mode = OPEN_PERMANENT;
  EXPECT_EQ(eng_lru_touch(&eng_files[1]), 0);
}

}  // namespace

namespace {

// The fatal stop prints its numbered message on a new line and fails.
TEST_F(OpenTest, FatalStopEndsWithStatus3) {
  std::string out = path("fatal.out");
  int status = in_child([&] {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    eng_fatal(226);
    return 0;
  });
  EXPECT_EQ(status, 3);
  std::vector<uint8_t> text = file_bytes(out);
  EXPECT_EQ(std::string(text.begin(), text.end()), "\nORVANE Fatal Error #226.");
}

}  // namespace
