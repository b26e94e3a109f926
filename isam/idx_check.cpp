// The check a node carries after its entries: a CRC-32C of the whole node
// image without those 4 bytes, so a reader that takes no lock can tell a
// whole image from one torn by another program's write on a single read.
#include <cstring>

#include "engine.h"
#include "index.h"

bool idx_write_checks = true;

namespace {

constexpr uint32_t CRC32C_POLY = 0x82F63B78;  // Castagnoli, reflected

struct CrcTable {
  uint32_t v[256];
};

constexpr CrcTable make_table() {
  CrcTable t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ CRC32C_POLY : c >> 1;
    t.v[i] = c;
  }
  return t;
}

constexpr CrcTable crc_table = make_table();

uint32_t crc_bytes(uint32_t c, const uint8_t* p, size_t n) {
  while (n--) c = crc_table.v[(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// Bytes of each of the three streams the instruction loop runs side by side:
// one instruction waits for the one before on its stream, not on the others.
constexpr size_t CRC_STREAM = 128;

struct CrcShift {
  uint32_t v[4][256];
};

// Running a CRC register over CRC_STREAM zero bytes, as four byte tables: a
// stream's register joins the one before it as shift(before) ^ stream.
constexpr CrcShift make_shift() {
  uint32_t bit[32] = {};
  for (int i = 0; i < 32; ++i) {
    uint32_t c = 1u << i;
    for (size_t k = 0; k < 8 * CRC_STREAM; ++k) c = (c & 1) ? (c >> 1) ^ CRC32C_POLY : c >> 1;
    bit[i] = c;
  }
  CrcShift t{};
  for (int k = 0; k < 4; ++k)
    for (uint32_t b = 0; b < 256; ++b)
      for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) t.v[k][b] ^= bit[8 * k + i];
  return t;
}

constexpr CrcShift crc_shift = make_shift();

uint32_t shift(uint32_t c) {
  return crc_shift.v[0][c & 0xFF] ^ crc_shift.v[1][(c >> 8) & 0xFF] ^
         crc_shift.v[2][(c >> 16) & 0xFF] ^ crc_shift.v[3][c >> 24];
}

uint64_t load(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The processor's own CRC-32C instruction, many times the table's speed.
__attribute__((target("sse4.2"))) uint32_t crc_sse42(uint32_t c, const uint8_t* p, size_t n) {
  for (; n >= 3 * CRC_STREAM; p += 3 * CRC_STREAM, n -= 3 * CRC_STREAM) {
    uint64_t a = c, b = 0, d = 0;
    for (size_t i = 0; i < CRC_STREAM; i += 8) {
      a = __builtin_ia32_crc32di(a, load(p + i));
      b = __builtin_ia32_crc32di(b, load(p + CRC_STREAM + i));
      d = __builtin_ia32_crc32di(d, load(p + 2 * CRC_STREAM + i));
    }
    c = shift(shift(uint32_t(a)) ^ uint32_t(b)) ^ uint32_t(d);
  }
  uint64_t c64 = c;
  for (; n >= 8; p += 8, n -= 8) c64 = __builtin_ia32_crc32di(c64, load(p));
  c = uint32_t(c64);
  for (; n > 0; ++p, --n) c = __builtin_ia32_crc32qi(c, *p);
  return c;
}
// Asked before main, so the detection is run first.
const bool have_sse42 = (__builtin_cpu_init(), __builtin_cpu_supports("sse4.2"));
#endif

// Offset in the image of a node's check, or -1 when the node has no room for
// one: the 4 bytes right after the entries, before the slot of a leaf's high
// key or the end of an interior node, bytes that nothing else reads.
int check_offset(const uint8_t* image, const FileControl* member, int node_size) {
  int used = eng_get_u16(image + NODE_USED_OFFSET);
  uint8_t leaf = image[NODE_LEAF_OFFSET];
  if (leaf > 1) return -1;
  int room = node_size - NODE_HEADER_SIZE;
  if (leaf) {
    int high_slot = idx_high_key_offset(member) - idx_layout(member, true).pointer;
    if (high_slot < room) room = high_slot;
  }
  if (used + IDX_CHECK_SIZE > room) return -1;
  return NODE_HEADER_SIZE + used;
}

uint32_t image_crc(const uint8_t* image, int at, int node_size) {
  uint32_t c = idx_crc32c(image, size_t(at));
  int after = at + IDX_CHECK_SIZE;
  return idx_crc32c(image + after, size_t(node_size - after), c);
}

}  // namespace

uint32_t idx_crc32c(const uint8_t* data, size_t length, uint32_t crc) {
  uint32_t c = ~crc;
#if defined(__x86_64__)
  if (have_sse42) return ~crc_sse42(c, data, length);
#endif
  return ~crc_bytes(c, data, length);
}

void idx_check_seal(uint8_t* image, const FileControl* member, int node_size) {
  int at = check_offset(image, member, node_size);
  if (at < 0) return;
  uint32_t c = image_crc(image, at, node_size);
  for (int i = 0; i < IDX_CHECK_SIZE; ++i) image[at + i] = uint8_t(c >> (8 * i));
}

bool idx_check_holds(const uint8_t* image, const FileControl* member, int node_size) {
  int at = check_offset(image, member, node_size);
  if (at < 0) return false;
  uint32_t stored = 0;
  for (int i = 0; i < IDX_CHECK_SIZE; ++i) stored |= uint32_t(image[at + i]) << (8 * i);
  return stored == image_crc(image, at, node_size);
}
