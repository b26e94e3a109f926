// The working directory of the fuzz targets: a valid card set made once.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_targets.h"
#include "test_support.h"

namespace {

void write_file(const std::string& path, const void* data, size_t size) {
  if (!ts_write_file(path, std::string(static_cast<const char*>(data), size))) std::abort();
}

// An empty file with one 64-byte header, the fields at their offsets.
std::string header(uint16_t node_size, uint16_t record_length, uint16_t grow, int16_t type,
                   int32_t logical_end, int16_t key_length, uint16_t leaf_max, uint16_t branch_max,
                   uint16_t leaf_slots, uint16_t branch_slots) {
  std::string h(64, '\0');
  auto put16 = [&](int at, uint16_t v) { h[at] = char(v & 0xFF), h[at + 1] = char(v >> 8); };
  auto put32 = [&](int at, int32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = char((uint32_t(v) >> (8 * i)) & 0xFF);
  };
  put16(0, 97);
  put16(2, node_size);
  put16(4, record_length);
  put16(6, grow);
  put16(8, 1);
  put16(10, uint16_t(type));
  put32(28, logical_end);
  put32(32, logical_end);
  put16(50, leaf_max);
  put16(52, branch_max);
  put16(54, leaf_slots);
  put16(56, branch_slots);
  put16(58, uint16_t(key_length));
  return h;
}

}  // namespace

// The parameter file sizes the node pool: one that asks for gigabytes must get
// the engine's "no memory" code, as it would where the memory is not there,
// rather than the sanitizer's stop at a large allocation.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}

const char* fuzz_work_dir() {
  // Every change ends in an fsync: in memory the targets run many times
  // faster. The directory goes when the process ends.
  static TempDir work("orvane-fuzz", TempPlace::memory);
  static std::string dir;
  if (!dir.empty()) return dir.c_str();
  if (work.path.empty()) std::abort();
  dir = work.path;
  const char* ddl =
      "8 1 8 2\n0 LOCKS.DAT 16 0 1 0\n2 CARDS.DAT 342 8208 1 1\n"
      "1 CARDS.IDX 10 0 0 0 8192 1 0 32 3\n2 4 0\n22 4 0\n42 2 0\n";
  write_file(dir + "/ORVANE.DDL", ddl, std::strlen(ddl));
  write_file(dir + "/ORVANE.DDL.orig", ddl, std::strlen(ddl));
  std::string locks = header(0, 16, 0, 0, 63, 0, 0, 0, 0, 0);
  std::string cards = header(0, 342, 8208, 0, 341, 0, 0, 0, 0, 0);
  std::string index = header(128, 0, 8192, 1, 127, 10, 84, 100, 8, 8);
  for (auto [file, bytes] :
       {std::pair{"LOCKS.DAT", &locks}, {"CARDS.DAT", &cards}, {"CARDS.IDX", &index}}) {
    write_file(dir + "/" + file, bytes->data(), bytes->size());
    write_file(dir + "/" + file + ".orig", bytes->data(), bytes->size());
  }
  return dir.c_str();
}

bool fuzz_put_card_files(const uint8_t* data, size_t size) {
  if (size < 4) return false;
  size_t data_size =
      size_t(data[0]) | size_t(data[1]) << 8 | size_t(data[2]) << 16 | size_t(data[3]) << 24;
  if (data_size > size - 4) data_size = size - 4;
  std::string dir = fuzz_work_dir();
  for (const char* f : {"ORVANE.DDL", "LOCKS.DAT"})
    std::filesystem::copy_file(dir + "/" + f + ".orig", dir + "/" + f,
                               std::filesystem::copy_options::overwrite_existing);
  write_file(dir + "/CARDS.DAT", data + 4, data_size);
  write_file(dir + "/CARDS.IDX", data + 4 + data_size, size - 4 - data_size);
  return true;
}
