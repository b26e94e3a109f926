// Reads of a whole set on a network file system in large blocks, kept while
// nothing changes the set. Every change of these programs there moves the
// set's change counter (a file of its own beside the parameter file, which
// no other program reads) before its locks are released; a change by a
// program that knows no counter still moves the changed file's change time
// and, for adds and deletes, its headers. So a block read from the server
// stays good for as long as the counter, the file's headers and its stamp
// read again are what they were when it was read.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "engine.h"
#include "os.h"

bool eng_bulk_reading = false;

namespace {

// Reads of this many bytes from the server, aligned to their size.
constexpr int64_t BULK_BLOCK = int64_t(1) << 20;
// Blocks kept of all files at most; the least recently used goes first.
constexpr size_t BULK_MOST_BLOCKS = 64;
constexpr int COUNTER_SIZE = ENG_COUNTER_SIZE;
constexpr size_t HEADS_SIZE = size_t(ENG_HEADER_SIZE) * (ENG_MAX_MEMBERS + 1);

struct Block {
  int16_t file;  // host entry's number
  int64_t start;
  std::vector<uint8_t> bytes;
  uint64_t used;  // last use, for the choice of the block to give up
};

// What a host file was when its blocks were read: its header blocks and its
// stamp, both fresh from the server.
struct Mark {
  bool known = false;
  int fd = -1;  // the descriptor it was taken through
  size_t heads = 0;
  uint8_t head[HEADS_SIZE];
  OsFileStamp stamp{};
};

struct Bulk {
  int counter_fd = -1;
  uint64_t nonce = 0, serial = 0;  // what this program writes into the counter
  bool changed = false;            // a set file written since the counter last moved
  bool moved = false;              // the counter written since the last flush
  bool counter_known = false;
  uint8_t counter[COUNTER_SIZE]{};  // the counter as last read
  int depth = 0;                    // explicit passes open
  uint64_t clock = 0;
  std::vector<Block> blocks;
  Mark marks[ENG_MAX_FILES];
  bool direct[ENG_MAX_FILES] = {};  // a change met in this pass: read past the blocks
};
Bulk bulk;

bool offered() { return os_file_ops->stamp && os_file_ops->test_lock && bulk.counter_fd >= 0; }

bool usable(const FileControl* host) {
  return offered() && host->handle >= 0 && eng_files[0].handle >= 0 &&
         os_posix_network(host->handle);
}

void drop_blocks(int16_t file) {
  bulk.blocks.erase(std::remove_if(bulk.blocks.begin(), bulk.blocks.end(),
                                   [&](const Block& b) { return b.file == file; }),
                    bulk.blocks.end());
}

void drop_all() {
  bulk.blocks.clear();
  for (Mark& m : bulk.marks) m.known = false;
}

bool read_counter(uint8_t out[COUNTER_SIZE]) {
  return os_file_ops->read(bulk.counter_fd, 0, out, COUNTER_SIZE) == COUNTER_SIZE;
}

// The host's headers read from the server, then its stamp, which that read
// has brought up to date.
bool take_mark(FileControl* host, Mark* out) {
  size_t heads = size_t(ENG_HEADER_SIZE) * size_t(host->header.member_count + 1);
  if (heads > HEADS_SIZE) return false;
  if (os_file_ops->read(host->handle, 0, out->head, heads) != long(heads)) return false;
  if (os_file_ops->stamp(host->handle, &out->stamp) != 0) return false;
  out->heads = heads;
  out->fd = host->handle;
  out->known = true;
  return true;
}

bool same_mark(const Mark& a, const Mark& b) {
  return a.known && b.known && a.fd == b.fd && a.heads == b.heads && a.stamp == b.stamp &&
         std::memcmp(a.head, b.head, a.heads) == 0;
}

// Whether a writer holds a lock anywhere in the file's share of the lock
// space: its change may be half-way through the bytes just read.
bool writer_at(const FileControl* host) {
  int rc = os_file_ops->test_lock(eng_files[0].handle, lck_position(0, host->file_number),
                                  ENG_POSITION_LIMIT);
  return rc != 0;
}

Block* find_block(int16_t file, int64_t start) {
  for (Block& b : bulk.blocks)
    if (b.file == file && b.start == start) return &b;
  return nullptr;
}

// Reads the block at start from the server; kept only when nothing moved
// while it was read: no writer's lock over the file, the counter and the
// file's mark as before.
Block* load_block(FileControl* host, int64_t start) {
  int16_t file = host->file_number;
  Mark& mark = bulk.marks[file];
  if (!bulk.counter_known && !(bulk.counter_known = read_counter(bulk.counter))) return nullptr;
  if ((!mark.known || mark.fd != host->handle) && !take_mark(host, &mark)) return nullptr;
  int64_t length = std::min(BULK_BLOCK, mark.stamp.size - start);
  if (length <= 0) return nullptr;
  Block b{file, start, std::vector<uint8_t>(size_t(length)), ++bulk.clock};
  if (os_file_ops->read(host->handle, start, b.bytes.data(), size_t(length)) != long(length))
    return nullptr;
  uint8_t counter[COUNTER_SIZE];
  Mark after;
  bool still = !writer_at(host) && read_counter(counter) &&
               std::memcmp(counter, bulk.counter, COUNTER_SIZE) == 0 && take_mark(host, &after) &&
               same_mark(mark, after);
  if (!still) {
    // Something changed: what was kept may be old too, and this pass reads
    // this file as it would without blocks.
    drop_all();
    bulk.counter_known = false;
    bulk.direct[file] = true;
    return nullptr;
  }
  if (bulk.blocks.size() >= BULK_MOST_BLOCKS)
    bulk.blocks.erase(
        std::min_element(bulk.blocks.begin(), bulk.blocks.end(),
                         [](const Block& x, const Block& y) { return x.used < y.used; }));
  bulk.blocks.push_back(std::move(b));
  return &bulk.blocks.back();
}

// The counter's new value: this program's own random number and how many
// times it moved the counter, so no two changes leave the same value and no
// change needs to read the counter first.
bool move_counter() {
  if (bulk.nonce == 0) {
    std::random_device random;
    bulk.nonce = (uint64_t(random()) << 32) | random();
  }
  uint8_t value[COUNTER_SIZE];
  uint64_t serial = ++bulk.serial;
  std::memcpy(value, &bulk.nonce, 8);
  std::memcpy(value + 8, &serial, 8);
  return os_file_ops->write(bulk.counter_fd, 0, value, COUNTER_SIZE) == COUNTER_SIZE;
}

// A counter this program failed to write or sync is given up: its changes
// are then told by the files' change times alone, as another program's are.
void give_up_counter() {
  if (bulk.counter_fd >= 0) (void)os_file_ops->close(bulk.counter_fd);
  bulk.counter_fd = -1;
  bulk.moved = false;
  eng_bulk_forget();
}

}  // namespace

void eng_bulk_close() {
  give_up_counter();
  uint64_t nonce = bulk.nonce, serial = bulk.serial;  // never the same value twice
  bulk = Bulk{};
  bulk.nonce = nonce;
  bulk.serial = serial;
}

void eng_bulk_open(bool read_only) {
  eng_bulk_close();
  int fd = read_only ? os_file_ops->open_read(eng_dir_fd, ISAM_COUNTER_FILE, true)
                     : os_file_ops->open(eng_dir_fd, ISAM_COUNTER_FILE, true);
  if (fd < 0) return;
  bulk.counter_fd = fd;
  // A counter too short to hold a value is none: a read past a network
  // file's end waits for another machine to make it longer.
  OsFileStamp st;
  if (!os_file_ops->stamp || os_file_ops->stamp(fd, &st) != 0 || st.size < COUNTER_SIZE)
    give_up_counter();
}

void eng_bulk_forget() {
  drop_all();
  bulk.counter_known = false;
}

void eng_bulk_refresh() {
  if (bulk.depth > 0 || !offered()) return;
  std::fill(std::begin(bulk.direct), std::end(bulk.direct), false);
  uint8_t counter[COUNTER_SIZE];
  if (!read_counter(counter)) return eng_bulk_forget();
  if (!bulk.counter_known || std::memcmp(counter, bulk.counter, COUNTER_SIZE) != 0) {
    drop_all();
    std::memcpy(bulk.counter, counter, COUNTER_SIZE);
    bulk.counter_known = true;
    return;
  }
  for (int16_t n = 0; n < eng_file_count; ++n) {
    Mark& mark = bulk.marks[n];
    if (!mark.known) continue;
    FileControl* host = &eng_files[n];
    Mark now;
    if (host->handle != mark.fd || !take_mark(host, &now) || !same_mark(mark, now)) {
      drop_blocks(n);
      mark.known = false;
    }
  }
}

int16_t isam_bulk_begin() {
  eng_bulk_refresh();
  ++bulk.depth;
  return 0;
}

void isam_bulk_end() {
  if (bulk.depth > 0) --bulk.depth;
}

bool eng_bulk_read(FileControl* host, int32_t position, void* buffer, uint16_t length) {
  if (!usable(host) || bulk.direct[host->file_number]) return false;
  int64_t start = int64_t(position) / BULK_BLOCK * BULK_BLOCK;
  // A read across two blocks is made as it would be without them.
  if (int64_t(position) + length > start + BULK_BLOCK) return false;
  Block* b = find_block(host->file_number, start);
  if (!b && !(b = load_block(host, start))) return false;
  if (int64_t(position) + length > b->start + int64_t(b->bytes.size())) return false;
  b->used = ++bulk.clock;
  std::memcpy(buffer, b->bytes.data() + (position - start), length);
  return true;
}

void eng_bulk_wrote(FileControl* host) {
  bulk.changed = true;
  drop_blocks(host->file_number);
  bulk.marks[host->file_number].known = false;
}

void eng_bulk_flush() {
  if (!bulk.changed) return;
  bulk.changed = false;
  // Only readers on a network file system keep blocks; on a local one the
  // change times tell a server's own programs' changes to its clients.
  if (bulk.counter_fd < 0 || eng_read_only || !os_posix_network(bulk.counter_fd)) return;
  if (move_counter())
    bulk.moved = true;
  else
    give_up_counter();
}

void eng_bulk_sync() {
  if (!bulk.moved) return;
  bulk.moved = false;
  if (os_file_ops->sync(bulk.counter_fd) != 0) give_up_counter();
}
