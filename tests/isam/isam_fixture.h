// Small file sets made on disk by the tests: data files, index files and
// parameter files, in a temporary directory removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "engine.h"
#include "isam.h"
#include "os.h"
#include "test_support.h"

inline void put_file(const std::string& path, const void* bytes, size_t length) {
  ASSERT_TRUE(ts_write_file(path, std::string(static_cast<const char*>(bytes), length))) << path;
}

inline std::vector<uint8_t> file_bytes(const std::string& path) {
  std::string bytes = ts_read_file(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

inline FileHeader header_at(const std::string& path, int member = 0) {
  std::vector<uint8_t> bytes = file_bytes(path);
  FileHeader h{};
  if (bytes.size() >= size_t(ENG_HEADER_SIZE) * (member + 1))
    eng_header_decode(bytes.data() + ENG_HEADER_SIZE * member, &h);
  return h;
}

inline FileHeader data_header(int record_length, int grow_size) {
  FileHeader h{};
  h.version = ENG_FILE_VERSION;
  h.record_length = uint16_t(record_length);
  h.grow_size = uint16_t(grow_size);
  h.file_type = FILE_TYPE_DATA;
  h.logical_end = record_length - 1 > ENG_HEADER_SIZE - 1 ? record_length - 1 : ENG_HEADER_SIZE - 1;
  h.physical_end = h.logical_end;
  return h;
}

inline void write_headers(const std::string& path, const std::vector<FileHeader>& headers) {
  std::vector<uint8_t> bytes(ENG_HEADER_SIZE * headers.size());
  for (size_t k = 0; k < headers.size(); ++k)
    eng_header_encode(headers[k], bytes.data() + ENG_HEADER_SIZE * k);
  put_file(path, bytes.data(), bytes.size());
}

inline void write_data_file(const std::string& path, int record_length, int grow_size = 0) {
  write_headers(path, {data_header(record_length, grow_size)});
}

struct IndexShape {
  int key_length;
  int key_type = 0;
  int duplicates = 0;
};

// An empty index file with one header per shape (host first).
inline void write_index_file(const std::string& path, const std::vector<IndexShape>& shapes,
                             int node_size) {
  std::vector<FileHeader> headers;
  int members = int(shapes.size()) - 1;
  for (size_t k = 0; k < shapes.size(); ++k) {
    FileHeader h{};
    h.version = ENG_FILE_VERSION;
    h.node_size = uint16_t(node_size);
    h.file_type = FILE_TYPE_INDEX;
    h.key_type = uint8_t(shapes[k].key_type);
    h.duplicates = uint8_t(shapes[k].duplicates);
    h.key_length = int16_t(shapes[k].key_length);
    h.member_number = int16_t(k);
    ASSERT_EQ(idx_choose_capacity(&h), 0);
    if (k == 0) {
      h.grow_size = uint16_t(node_size * 4);
      h.member_count = int16_t(members);
      h.logical_end = std::max(ENG_HEADER_SIZE * (members + 1), node_size) - 1;
      h.physical_end = h.logical_end;
    }
    headers.push_back(h);
  }
  write_headers(path, headers);
}

inline void write_text(const std::string& path, const std::string& text) {
  put_file(path, text.data(), text.size());
}

// A test with its own directory; the engine is torn down after each test.
class IsamTest : public ::testing::Test {
 protected:
  // TearDown then SetUp again gives a test a fresh directory.
  void SetUp() override {
    tmp_ = std::make_unique<TempDir>("orvane-isam");
    dir_ = tmp_->path;
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (eng_files) eng_abandon();
    os_fault_remove();
    isam_lock(ISAM_LOCK_OFF);
    tmp_.reset();
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::unique_ptr<TempDir> tmp_;
  std::string dir_;
};

// Runs fn in a child process; returns its exit status (or -1 when a signal
// ended it or it could not be started).
inline int in_child(const std::function<int()>& fn) {
  ChildRun r = ts_wait_child(ts_start_child(fn));
  return r.signal != 0 ? -1 : r.status;
}

// A lock probe from a descriptor of its own: whether the region can be
// locked by someone else right now (OFD locks of two descriptors exclude
// each other even within one process).
inline bool region_free(const std::string& lock_file, int64_t position, int64_t length) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = position;
  fl.l_len = length;
  bool free = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
  ::close(fd);
  return free;
}
