// The extended record in the set: its generations read, picked for a card,
// written with the card under the card's lock, and surveyed whole for check,
// rebuild and dump.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "card_ext.h"
#include "isam.h"
#include "isam_admin.h"

const char* const CARD_EXT_PARAM_LINES =
    "3 CARDX.DAT 1024 16384 1 1\n"
    "4 CARDX.IDX 14 0 0 0 16384 1 0 32 2\n"
    "2 10 0\n"
    "12 4 0\n";

namespace {

constexpr size_t PAYLOAD_ROOM = CARD_EXT_RECORD - CARD_EXT_CHUNK_HEAD;
constexpr size_t KEY_AT = 2, GENERATION_AT = 12, SEQUENCE_AT = 14, LENGTH_AT = 16, CHECK_AT = 20;
static_assert(KEY_AT + CARD_KEY_LENGTH == GENERATION_AT, "chunk layout");
static_assert(CHECK_AT + 4 == CARD_EXT_CHUNK_HEAD, "chunk layout");
static_assert(CARD_EXT_KEY_LENGTH == CARD_KEY_LENGTH + 4,
              "chunk key: card key, generation, sequence");
static_assert(CARD_EXT_LIMIT / PAYLOAD_ROOM < 65535, "sequence numbers of the largest record");

// A read that met a record another program changed or removed under it:
// the reading starts again from the card.
constexpr int CHANGED = -2;
// Reads of a card's record before what stays wrong counts as damage.
constexpr int READ_TRIES = 6;
// The sequence number of a generation's mark: written once the card that the
// generation was written with is in the set, removed before that card goes.
constexpr uint16_t MARK = 0xFFFF;

// The engine keeps the address of the buffer of each data file's current
// record: these outlive every call.
unsigned char chunk[CARD_EXT_RECORD];
CardRecord stored_card;

uint16_t get_be16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }
void put_be16(unsigned char* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v & 0xFF);
}
uint16_t get_le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get_le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_le32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t((v >> (8 * i)) & 0xFF);
}

// Generation numbers wrap: a is newer than b when it is less than half the
// number space ahead.
bool newer(uint16_t a, uint16_t b) { return a != b && uint16_t(a - b) < 0x8000; }

uint32_t chunk_check(const unsigned char* c, size_t length) {
  return card_ext_crc(c + CARD_EXT_CHUNK_HEAD, length, card_ext_crc(c, CHECK_AT));
}

void key_bytes(const char card_key[CARD_KEY_LENGTH], uint16_t generation, uint16_t sequence,
               unsigned char out[CARD_EXT_KEY_LENGTH]) {
  std::memcpy(out, card_key, CARD_KEY_LENGTH);
  put_be16(out + CARD_KEY_LENGTH, generation);
  put_be16(out + CARD_KEY_LENGTH + 2, sequence);
}

// One generation of a key as its chunks were read.
struct Generation {
  uint16_t number = 0;
  bool committed = false;                  // its mark is there
  std::map<uint16_t, std::string> chunks;  // sequence -> payload
  std::map<uint16_t, uint32_t> checks;     // sequence -> the chunk's check, the mark's too
  std::string problem;                     // a chunk that failed its check
  // Chunks past the end the head gives: what a writer that met this number
  // taken (and was then killed) wrote before it met it.
  std::vector<uint16_t> beyond;
  // From the head, when it could be read.
  bool has_head = false;
  CardExtHead head;
  size_t length = 0;  // whole payload, as the head says
  // The whole record, when every chunk is there.
  bool whole = false;
  CardExt ext;
};

// The head from the first chunk, and the whole record when every chunk is
// there and passes its check.
void read_head(Generation* g) {
  auto first = g->chunks.find(0);
  if (first == g->chunks.end()) return;
  g->has_head = card_ext_decode_head(first->second, &g->head, &g->length);
  if (!g->has_head || !g->problem.empty()) return;
  size_t count = std::max<size_t>(1, (g->length + PAYLOAD_ROOM - 1) / PAYLOAD_ROOM);
  std::string payload;
  uint16_t expected = 0;
  for (const auto& [sequence, part] : g->chunks) {
    if (sequence >= count) {
      g->beyond.push_back(sequence);
      continue;
    }
    if (sequence != expected++) {
      g->problem = "chunk " + std::to_string(expected - 1) + " is missing";
      return;
    }
    payload += part;
  }
  CardExtHead whole_head;
  g->whole = payload.size() == g->length && card_ext_decode(payload, &whole_head, &g->ext);
  if (!g->whole)
    g->problem = payload.size() < g->length ? "chunk " + std::to_string(expected) + " is missing"
                                            : "its items cannot be read";
}

// Every chunk whose key begins with the card key, grouped by generation.
// 0, CHANGED, or the engine's code.
int list_generations(const char card_key[CARD_KEY_LENGTH], std::vector<Generation>* out) {
  out->clear();
  unsigned char key[CARD_EXT_KEY_LENGTH];
  key_bytes(card_key, 0, 0, key);
  int rc = isam_read_ge(CARD_EXT_INDEX, key, chunk);
  while (rc == 0) {
    if (std::memcmp(chunk + KEY_AT, card_key, CARD_KEY_LENGTH) != 0) break;
    uint16_t generation = get_be16(chunk + GENERATION_AT);
    uint16_t sequence = get_be16(chunk + SEQUENCE_AT);
    if (out->empty() || out->back().number != generation) {
      out->emplace_back();
      out->back().number = generation;
    }
    Generation& g = out->back();
    size_t length = get_le16(chunk + LENGTH_AT);
    g.checks[sequence] = get_le32(chunk + CHECK_AT);
    if (sequence == MARK) {
      // A mark names its head by the head's check: the mark of another
      // record of the same number marks nothing here.
      auto head = g.checks.find(0);
      g.committed = length == 4 && chunk_check(chunk, 4) == g.checks[MARK] &&
                    head != g.checks.end() && get_le32(chunk + CARD_EXT_CHUNK_HEAD) == head->second;
      rc = isam_read_next(CARD_EXT_INDEX, chunk);
      continue;
    }
    if (length > PAYLOAD_ROOM || chunk_check(chunk, length) != get_le32(chunk + CHECK_AT)) {
      if (g.problem.empty()) g.problem = "chunk " + std::to_string(sequence) + " fails its check";
      length = std::min(length, PAYLOAD_ROOM);
    }
    g.chunks[sequence].assign(reinterpret_cast<const char*>(chunk) + CARD_EXT_CHUNK_HEAD, length);
    rc = isam_read_next(CARD_EXT_INDEX, chunk);
  }
  if (rc == ERR_RECORD_CHANGED) return CHANGED;
  if (rc != 0 && rc != ERR_NOT_FOUND) return rc;
  for (Generation& g : *out) read_head(&g);
  return 0;
}

bool same_names(const CardRecord& a, const CardRecord& b) {
  return std::memcmp(a.last_name, b.last_name, sizeof a.last_name) == 0 &&
         std::memcmp(a.first_name, b.first_name, sizeof a.first_name) == 0;
}

uint32_t card_check(const CardRecord& card) { return card_ext_crc(&card, sizeof card); }

enum class Pick { found, none, unfinished, damaged };
struct Picked {
  Pick how = Pick::none;
  const Generation* generation = nullptr;
};

// The generation the card picks, by the rules of the header comment.
Picked pick(const CardRecord& card, const std::vector<Generation>& gens) {
  if (gens.empty()) return {Pick::none, nullptr};  // most cards keep no record
  uint32_t check = card_check(card);
  const Generation *exact = nullptr, *other = nullptr;
  bool unfinished = false, unreadable = false;
  for (const Generation& g : gens) {
    if (!g.has_head) {
      // A head that fails its check may be the card's own record.
      unreadable = unreadable || g.chunks.count(0) != 0;
      continue;
    }
    if (std::memcmp(&g.head.card, &card, sizeof card) == 0) {
      if (!exact || newer(g.number, exact->number)) exact = &g;
    } else if (g.head.replaces && g.head.replaced == check) {
      unfinished = true;  // a change of this very card: not made yet, or made past this copy
    } else if (g.committed && same_names(g.head.card, card) &&
               (!other || newer(g.number, other->number))) {
      other = &g;  // the card's record, and another program changed the card since
    }
  }
  const Generation* chosen = exact ? exact : other;
  if (chosen) return {chosen->whole ? Pick::found : Pick::damaged, chosen};
  if (unreadable) return {Pick::damaged, nullptr};
  return {unfinished ? Pick::unfinished : Pick::none, nullptr};
}

}  // namespace

void card_ext_drop_changed(const CardRecord& card, const CardRecord& written, CardExt* ext) {
  uint32_t changed = 0;
  for (int f = 0; f < CARD_FIELD_COUNT; ++f) {
    const CardField& cf = card_fields[f];
    if (std::memcmp(reinterpret_cast<const char*>(&card) + cf.offset,
                    reinterpret_cast<const char*>(&written) + cf.offset, cf.width) != 0)
      changed |= uint32_t(1) << f;
  }
  if (changed == 0) return;
  auto& items = ext->items;
  items.erase(std::remove_if(items.begin(), items.end(),
                             [&](const CardExtItem& i) {
                               return (card_ext_bound_fields(i.tag) & changed) != 0;
                             }),
              items.end());
}

namespace {

// A refusal of this module's own, reported as the engine reports its codes.
int refuse(int16_t code, int16_t file) {
  isam_error = code;
  isam_error_file = file;
  return code;
}

// isam_lock(ISAM_LOCK_OFF) with the code of the call before it kept.
void release_keeping_error() {
  int16_t error = isam_error, file = isam_error_file;
  isam_lock(ISAM_LOCK_OFF);
  isam_error = error;
  isam_error_file = file;
}

// The card read again by its key, waiting for a writer that holds it (a
// change of it is under way). 0, ERR_NOT_FOUND, or the code.
int reread_card(CardRecord* card) {
  char key[CARD_KEY_LENGTH];
  card_key_of(*card, key);
  int rc = isam_lock(ISAM_LOCK_READ) == 0 ? isam_read_eq(CARD_INDEX, key, card) : isam_error;
  release_keeping_error();
  return rc;
}

// ---- Writing ---------------------------------------------------------------------

// The code of a failed step kept across the undo that follows it.
struct KeptError {
  int16_t error = isam_error, file = isam_error_file;
  int restore() const {
    isam_error = error;
    isam_error_file = file;
    return error;
  }
};

// One chunk into chunk[], its check computed.
void make_chunk(const char card_key[CARD_KEY_LENGTH], uint16_t generation, uint16_t sequence,
                const char* payload, size_t length) {
  std::memset(chunk, 0, sizeof chunk);
  std::memcpy(chunk + KEY_AT, card_key, CARD_KEY_LENGTH);
  put_be16(chunk + GENERATION_AT, generation);
  put_be16(chunk + SEQUENCE_AT, sequence);
  chunk[LENGTH_AT] = uint8_t(length & 0xFF);
  chunk[LENGTH_AT + 1] = uint8_t(length >> 8);
  if (length) std::memcpy(chunk + CARD_EXT_CHUNK_HEAD, payload, length);
  put_le32(chunk + CHECK_AT, chunk_check(chunk, length));
}

// Removes the chunks given (sequence number and check), each by its exact
// key and only while it is the chunk that was seen there: a number freed by
// one writer may be taken by another, and what that one writes is never
// touched. 0 or the first failure's code.
int remove_chunks(const char card_key[CARD_KEY_LENGTH], uint16_t generation,
                  const std::map<uint16_t, uint32_t>& seen) {
  int result = 0;
  for (const auto& [sequence, check] : seen) {
    unsigned char key[CARD_EXT_KEY_LENGTH];
    key_bytes(card_key, generation, sequence, key);
    int rc = isam_read_eq(CARD_EXT_INDEX, key, chunk);
    if (rc == 0 && get_le32(chunk + CHECK_AT) == check) rc = isam_delete_record(CARD_EXT_DATA_FILE);
    // Another writer that removes the same leftovers got there first.
    bool gone = rc == ERR_NOT_FOUND || rc == ERR_RECORD_CHANGED || rc == ERR_KEY_NOT_FOUND ||
                rc == ERR_KEY_OTHER_RECORD;
    if (result == 0 && rc != 0 && !gone) result = rc;
  }
  return result;
}

// A generation number another writer took at the same time (two adds of one
// free key, say): the writing starts again under a new one.
constexpr int GENERATION_TAKEN = -3;

// Writes one generation of a key: every chunk, the head last, each add
// flushed by the engine; *written gets each chunk's check. 0,
// GENERATION_TAKEN, or the code; a failure removes what it wrote.
int write_generation(const char card_key[CARD_KEY_LENGTH], uint16_t generation,
                     const std::string& payload, std::map<uint16_t, uint32_t>* written) {
  written->clear();
  size_t count = std::max<size_t>(1, (payload.size() + PAYLOAD_ROOM - 1) / PAYLOAD_ROOM);
  for (size_t k = count; k-- > 0;) {
    size_t at = k * PAYLOAD_ROOM;
    make_chunk(card_key, generation, uint16_t(k), payload.data() + at,
               std::min(PAYLOAD_ROOM, payload.size() - at));
    uint32_t check = get_le32(chunk + CHECK_AT);
    if (int rc = isam_add_record(CARD_EXT_DATA_FILE, chunk)) {
      KeptError kept;
      (void)remove_chunks(card_key, generation, *written);
      written->clear();
      kept.restore();
      return rc == ERR_DUPLICATE_KEY ? GENERATION_TAKEN : rc;
    }
    (*written)[uint16_t(k)] = check;
  }
  return 0;
}

// The mark of a generation whose head has the given check.
int write_mark(const char card_key[CARD_KEY_LENGTH], uint16_t generation, uint32_t head) {
  unsigned char names[4];
  put_le32(names, head);
  make_chunk(card_key, generation, MARK, reinterpret_cast<const char*>(names), sizeof names);
  return isam_add_record(CARD_EXT_DATA_FILE, chunk);
}

// Removes the marks of the generations (none is then picked for a card
// another program changed); 0 or the first failure's code.
int remove_marks(const char card_key[CARD_KEY_LENGTH], std::vector<Generation>* gens) {
  for (Generation& g : *gens) {
    if (!g.committed) continue;
    std::map<uint16_t, uint32_t> mark{{MARK, g.checks[MARK]}};
    if (int rc = remove_chunks(card_key, g.number, mark)) return rc;
    g.committed = false;
    g.checks.erase(MARK);
  }
  return 0;
}

// The generation after every one of the key (0 for a key that has none).
uint16_t next_generation(const std::vector<Generation>& gens) {
  if (gens.empty()) return 0;
  uint16_t newest = gens.front().number;
  for (const Generation& g : gens)
    if (newer(g.number, newest)) newest = g.number;
  return uint16_t(newest + 1);
}

// Removes the generations, the oldest first, so that a reader in between
// never finds an older record without the newer ones. The first failure
// counts; the others are still tried.
int remove_generations(const char card_key[CARD_KEY_LENGTH], const std::vector<Generation>& gens,
                       int except = -1) {
  std::vector<const Generation*> order;
  for (const Generation& g : gens)
    if (int(g.number) != except) order.push_back(&g);
  if (order.empty()) return 0;
  uint16_t newest = order.front()->number;
  for (const Generation* g : order)
    if (newer(g->number, newest)) newest = g->number;
  // Ages from the newest: the largest first.
  std::sort(order.begin(), order.end(), [&](const Generation* a, const Generation* b) {
    return uint16_t(newest - a->number) > uint16_t(newest - b->number);
  });
  int result = 0;
  for (const Generation* g : order) {
    // The chunks as listed, the head first, the mark (if one was seen) last.
    int rc = remove_chunks(card_key, g->number, g->checks);
    if (result == 0) result = rc;
  }
  return result;
}

// Whether the stored record the card picks now is the one read with it.
bool same_record_as_read(const Picked& now, const CardExt& shown_ext) {
  bool has = now.generation != nullptr;
  if (has != shown_ext.stored) return false;
  return !has || now.generation->number == shown_ext.generation;
}

// The lock of the card keys a change works on, held through all of it: a
// card's holder and a writer about to put a card under the same key (an add,
// a rename) would otherwise take each other's generations for leftovers.
// One byte of the tools' lock region for each key (by a hash; keys that share
// one only wait for each other), clear of the import's names locks below it;
// taken in one order, so two changes never wait on each other. A taken one is
// waited for as a header lock is.
constexpr int64_t KEY_LOCKS_AT = int64_t(1) << 24;
constexpr int64_t KEY_LOCK_BYTES = int64_t(1) << 24;
constexpr int KEY_LOCK_TRIES = 3000;
static_assert(KEY_LOCKS_AT + KEY_LOCK_BYTES <= ADM_TOOL_LOCK_SIZE, "within the tools' region");

int16_t lock_key_byte(int64_t offset) {
  for (int attempt = 0;; ++attempt) {
    int16_t rc = adm_tool_lock(KEY_LOCKS_AT + offset, 1);
    if (rc != ERR_LOCK_DATA || attempt == KEY_LOCK_TRIES) return rc;
    usleep(attempt < 20 ? 50 : attempt < 200 ? 200 : 1000);
  }
}

class KeyLocks {
 public:
  int take(const char* a, const char* b = nullptr) {
    offsets_[0] = offset(a);
    count_ = 1;
    if (b && offset(b) != offsets_[0]) {
      offsets_[1] = offset(b);
      count_ = 2;
      if (offsets_[1] < offsets_[0]) std::swap(offsets_[0], offsets_[1]);
    }
    for (int i = 0; i < count_; ++i) {
      if (int16_t rc = lock_key_byte(offsets_[i])) {
        count_ = i;
        return refuse(rc, 0);
      }
    }
    return 0;
  }
  ~KeyLocks() {
    for (int i = count_; i-- > 0;) adm_tool_unlock(KEY_LOCKS_AT + offsets_[i], 1);
  }

 private:
  static int64_t offset(const char* key) {
    return int64_t(card_ext_crc(key, CARD_KEY_LENGTH)) % KEY_LOCK_BYTES;
  }
  int64_t offsets_[2] = {};
  int count_ = 0;
};

// Locking on for one change (every lock held before released first).
int start_change() {
  isam_lock(ISAM_LOCK_OFF);
  return isam_lock(ISAM_LOCK_ON_CHECKED);
}

// The generations of a key as a writer under the card's lock reads them: a
// record changed under the reading can only be a leftover another writer
// removes. 0 or the code.
int list_for_change(const char card_key[CARD_KEY_LENGTH], std::vector<Generation>* gens) {
  for (int tries = 0;; ++tries) {
    int rc = list_generations(card_key, gens);
    if (rc != CHANGED) return rc;
    if (tries == READ_TRIES) return refuse(ERR_RECORD_CHANGED, CARD_EXT_DATA_FILE);
  }
}

// Writes the payload as a generation after every one of *gens, listing
// them again when another writer takes the number first. 0 or the code;
// *written: the number written and its chunks.
struct Written {
  uint16_t generation = 0;
  std::map<uint16_t, uint32_t> chunks;  // sequence -> check
};
int write_new_generation(const char card_key[CARD_KEY_LENGTH], std::vector<Generation>* gens,
                         const std::string& payload, Written* written) {
  for (int tries = 0;; ++tries) {
    written->generation = next_generation(*gens);
    int rc = write_generation(card_key, written->generation, payload, &written->chunks);
    if (rc != GENERATION_TAKEN) return rc;
    if (tries == READ_TRIES) return refuse(ERR_RECORD_CHANGED, CARD_EXT_DATA_FILE);
    if ((rc = list_for_change(card_key, gens)) != 0) return rc;
  }
}

// The stored card `shown` read again under its lock into stored_card, and
// compared with what was read before, card and record. 0,
// ERR_RECORD_CHANGED (also for a card gone) or the code; *gens: the
// generations of its key.
int lock_shown(const CardRecord& shown, const CardExt& shown_ext, std::vector<Generation>* gens) {
  char key[CARD_KEY_LENGTH];
  card_key_of(shown, key);
  if (start_change() != 0) return isam_error;
  // A card deleted since it was read is refused as the engine refuses it.
  int rc = isam_read_eq(CARD_INDEX, key, &stored_card);
  if (rc == ERR_NOT_FOUND) return refuse(ERR_RECORD_CHANGED, CARD_DATA_FILE);
  if (rc != 0) return rc;
  if (std::memcmp(&stored_card, &shown, sizeof shown) != 0)
    return refuse(ERR_RECORD_CHANGED, CARD_DATA_FILE);
  // The chunks are read and written under the card's lock alone.
  isam_lock(ISAM_LOCK_SUSPEND);
  if (!card_ext_ready()) return 0;
  if ((rc = list_for_change(key, gens)) != 0) return rc;
  if (!same_record_as_read(pick(stored_card, *gens), shown_ext))
    return refuse(ERR_RECORD_CHANGED, CARD_EXT_DATA_FILE);
  return 0;
}

// The payload of a record, within the limit (callers that tell the user
// what does not fit have dropped it already).
std::string encode(const CardRecord& card, const CardExt& ext, bool replaces, uint32_t replaced) {
  CardExt fitted = ext;
  std::vector<std::string> dropped;
  card_ext_fit_limit(&fitted, &dropped);
  return card_ext_encode(card, fitted, replaces, replaced);
}

// The end of a change: its code, every lock released.
int end_change(int rc) {
  release_keeping_error();
  return rc;
}

// Whether the stored card of the key is now the given one: a change that
// failed may have taken effect all the same (a flush failing after its
// writes). Read past the engine's current record, which stays as it is.
bool card_now(const char key[CARD_KEY_LENGTH], const CardRecord& card) {
  CardRecord now;
  int32_t at = adm_key_position(CARD_INDEX, reinterpret_cast<const uint8_t*>(key));
  return at != 0 && adm_read_slot(CARD_DATA_FILE, at, &now) == 0 &&
         std::memcmp(&now, &card, sizeof card) == 0;
}

// Marks put back on the generations that had them, after a change that
// did not take effect; best effort.
void restore_marks(const char key[CARD_KEY_LENGTH], const std::vector<Generation>& gens,
                   const std::vector<uint16_t>& had_marks) {
  for (const Generation& g : gens)
    if (std::count(had_marks.begin(), had_marks.end(), g.number) && g.checks.count(0))
      (void)write_mark(key, g.number, g.checks.at(0));
}

// The numbers of the generations that have their marks.
std::vector<uint16_t> marked(const std::vector<Generation>& gens) {
  std::vector<uint16_t> out;
  for (const Generation& g : gens)
    if (g.committed) out.push_back(g.number);
  return out;
}

// The card change between a generation written for it and its mark: the
// other generations of the keys lose their marks first, then the card
// changes, then the new generation is marked and the others go. A change of
// the card that failed and did not take effect removes the new generation
// and gives the card's own generations their marks back (locked is the key
// whose card this program holds: under another, only leftovers of no card
// can lie, which other writers may be removing); one that took effect all
// the same keeps it.
template <typename CardChange>
int commit(const char key[CARD_KEY_LENGTH], const Written& written, const CardRecord& card,
           std::vector<Generation>* others, const char* old_key,
           std::vector<Generation>* old_others, const char* locked, CardChange change) {
  std::vector<uint16_t> had = marked(locked == key ? *others : *old_others);
  int rc = remove_marks(key, others);
  if (rc == 0 && old_key) rc = remove_marks(old_key, old_others);
  if (rc == 0) rc = change();
  uint32_t head = written.chunks.at(0);
  if (rc != 0) {
    KeptError kept;
    if (card_now(key, card)) {
      (void)write_mark(key, written.generation, head);
    } else {
      (void)remove_chunks(key, written.generation, written.chunks);
      if (locked) restore_marks(locked, locked == key ? *others : *old_others, had);
    }
    return kept.restore();
  }
  // The change stands; a failure of what follows is still reported (check
  // names what it leaves, rebuild repairs it).
  rc = write_mark(key, written.generation, head);
  int tidied = remove_generations(key, *others, written.generation);
  if (old_key && tidied == 0) tidied = remove_generations(old_key, *old_others);
  return rc != 0 ? rc : tidied;
}

}  // namespace

bool card_ext_ready() {
  AdmFile data, index;
  return adm_file(CARD_EXT_DATA_FILE, &data) && data.claimed && data.file_type == ADM_DATA_FILE &&
         data.record_length == CARD_EXT_RECORD && data.indexed &&
         adm_file(CARD_EXT_INDEX, &index) && index.claimed && index.file_type == ADM_INDEX_FILE &&
         index.member_number == 0 && index.key_length == CARD_EXT_KEY_LENGTH;
}

namespace {

int read_record(CardRecord* card, CardExt* ext) {
  *ext = CardExt();
  isam_lock(ISAM_LOCK_OFF);
  if (!card_ext_ready()) return 0;
  // Tries since the card last changed, and in all (other programs may keep
  // changing it).
  for (int attempt = 0, total = 0;; ++attempt, ++total) {
    char key[CARD_KEY_LENGTH];
    card_key_of(*card, key);
    std::vector<Generation> gens;
    int rc = list_generations(key, &gens);
    if (rc != 0 && rc != CHANGED) return rc;
    Picked p = rc == 0 ? pick(*card, gens) : Picked{Pick::damaged, nullptr};
    if (p.how == Pick::found) {
      ext->items = p.generation->ext.items;
      ext->stored = true;
      ext->generation = p.generation->number;
      card_ext_drop_changed(*card, p.generation->head.card, ext);
      return 0;
    }
    if (p.how == Pick::none) return 0;
    if (attempt == READ_TRIES || total == 8 * READ_TRIES) {
      // A record this card picks and that cannot be read: the card alone.
      ext->damaged = p.how == Pick::damaged;
      if (p.generation) ext->stored = true, ext->generation = p.generation->number;
      return 0;
    }
    // A change went past the card as read, or is under way: the card again,
    // once its writer is done with it.
    CardRecord before = *card;
    if ((rc = reread_card(card)) != 0) return rc;
    bool same = std::memcmp(&before, card, sizeof before) == 0;
    if (same && p.how == Pick::unfinished) return 0;  // a change cut off, or not yet made
    if (same)
      usleep(1000);
    else
      attempt = -1;
  }
}

}  // namespace

int card_ext_read(CardRecord* card, CardExt* ext) {
  // The reads of chunks leave their codes behind; the caller's read stays
  // what isam_error tells.
  KeptError kept;
  int rc = read_record(card, ext);
  if (rc == 0) kept.restore();
  return rc;
}

int card_ext_remove_generation(const char key[CARD_KEY_LENGTH], uint16_t generation) {
  unsigned char k[CARD_EXT_KEY_LENGTH];
  key_bytes(key, generation, 0, k);
  int rc = isam_read_ge(CARD_EXT_INDEX, k, chunk);
  while (rc == 0 && std::memcmp(chunk + KEY_AT, k, CARD_KEY_LENGTH + 2) == 0) {
    if ((rc = isam_delete_record(CARD_EXT_DATA_FILE)) != 0) return rc;
    rc = isam_read_next(CARD_EXT_INDEX, chunk);
  }
  return rc == ERR_NOT_FOUND || rc == 0 ? 0 : rc;
}

int card_ext_add(CardRecord* card, const CardExt& ext) {
  char key[CARD_KEY_LENGTH];
  card_key_of(*card, key);
  KeyLocks locks;
  if (card_ext_ready() && locks.take(key) != 0) return end_change(isam_error);
  if (start_change() != 0) return end_change(isam_error);
  std::vector<Generation> gens;
  if (card_ext_ready()) {
    // A number another card has is passed over before anything is written.
    int rc = isam_read_eq(CARD_INDEX, key, &stored_card);
    if (rc == 0) return end_change(refuse(ERR_DUPLICATE_KEY, CARD_INDEX));
    if (rc != ERR_NOT_FOUND) return end_change(rc);
    isam_lock(ISAM_LOCK_SUSPEND);
    if ((rc = list_for_change(key, &gens)) != 0) return end_change(rc);
  }
  // A card with nothing more, where no record of the key is left from
  // before that it could be taken for, is a card alone.
  if (!card_ext_ready() || (ext.items.empty() && gens.empty()))
    return end_change(isam_add_record(CARD_DATA_FILE, card));
  Written written;
  if (int rc = write_new_generation(key, &gens, encode(*card, ext, false, 0), &written))
    return end_change(rc);
  std::vector<Generation> none;
  return end_change(commit(key, written, *card, &gens, nullptr, &none, nullptr,
                           [&] { return int(isam_add_record(CARD_DATA_FILE, card)); }));
}

int card_ext_rewrite(const CardRecord& shown, const CardExt& shown_ext, CardRecord* card,
                     const CardExt& ext) {
  KeyLocks locks;
  if (card_ext_ready()) {
    char from[CARD_KEY_LENGTH], to[CARD_KEY_LENGTH];
    card_key_of(shown, from);
    card_key_of(*card, to);
    if (locks.take(from, to) != 0) return end_change(isam_error);
  }
  std::vector<Generation> old_gens;
  if (int rc = lock_shown(shown, shown_ext, &old_gens)) return end_change(rc);
  if (!card_ext_ready()) return end_change(isam_rewrite_record(CARD_DATA_FILE, card));
  char old_key[CARD_KEY_LENGTH], new_key[CARD_KEY_LENGTH];
  card_key_of(shown, old_key);
  card_key_of(*card, new_key);
  bool moves = std::memcmp(old_key, new_key, CARD_KEY_LENGTH) != 0;
  std::vector<Generation> new_gens;
  if (moves) {
    // A key another card has is refused before anything is written: what
    // lies under it is that card's, and its holder's to remove.
    if (adm_key_position(CARD_INDEX, reinterpret_cast<const uint8_t*>(new_key)) != 0)
      return end_change(refuse(ERR_DUPLICATE_KEY, CARD_INDEX));
    if (int rc = list_for_change(new_key, &new_gens)) return end_change(rc);
  }
  // The card's UID survives this change and every rename after it.
  CardExt stored = ext;
  if (!card_ext_find(stored, CX_UID)) card_ext_put(&stored, CX_UID, card_ext_key_uid(shown));
  std::vector<Generation>& at_new = moves ? new_gens : old_gens;
  Written written;
  if (int rc = write_new_generation(new_key, &at_new,
                                    encode(*card, stored, true, card_check(stored_card)), &written))
    return end_change(rc);
  return end_change(commit(new_key, written, *card, &at_new, moves ? old_key : nullptr, &old_gens,
                           moves ? old_key : new_key,
                           [&] { return int(isam_rewrite_record(CARD_DATA_FILE, card)); }));
}

int card_ext_delete(const CardRecord& shown, const CardExt& shown_ext) {
  KeyLocks locks;
  char locked[CARD_KEY_LENGTH];
  card_key_of(shown, locked);
  if (card_ext_ready() && locks.take(locked) != 0) return end_change(isam_error);
  std::vector<Generation> gens;
  if (int rc = lock_shown(shown, shown_ext, &gens)) return end_change(rc);
  char key[CARD_KEY_LENGTH];
  card_key_of(shown, key);
  // Unmarked, the record is never taken for another card of the key.
  if (int rc = remove_marks(key, &gens)) return end_change(rc);
  if (int rc = isam_delete_record(CARD_DATA_FILE)) return end_change(rc);
  return end_change(remove_generations(key, gens));
}

// ---- Surveys ------------------------------------------------------------------------

std::string card_ext_name(const char key[CARD_KEY_LENGTH], uint16_t generation) {
  std::string names;
  for (int i = 0; i < 8; ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    names += c >= 0x20 && c < 0x7F ? char(c) : '?';
  }
  unsigned number = unsigned(static_cast<unsigned char>(key[8])) |
                    unsigned(static_cast<unsigned char>(key[9])) << 8;
  return "generation " + std::to_string(generation) + " of card \"" + names + "\" " +
         std::to_string(number);
}

const char* card_ext_state_text(CardExtState state) {
  switch (state) {
    case CardExtState::current:
      return "the card's";
    case CardExtState::unmarked:
      return "the card's, without its mark: left by a change cut off";
    case CardExtState::left_over:
      return "left by a change cut off; no card picks it";
    case CardExtState::incomplete:
      return "incomplete: left by a change cut off";
    case CardExtState::orphan:
      return "its card is gone";
    case CardExtState::renamed:
      return "its card no longer has the names it was written with";
    case CardExtState::damaged:
      return "damaged";
  }
  return "";
}

int card_ext_survey_key(const char key[CARD_KEY_LENGTH],
                        const std::function<void(const CardExtStored&)>& visit) {
  std::vector<Generation> gens;
  int rc = CHANGED;
  for (int tries = 0; rc == CHANGED && tries <= READ_TRIES; ++tries)
    rc = list_generations(key, &gens);
  if (rc != 0) return rc == CHANGED ? ERR_RECORD_CHANGED : rc;
  if (gens.empty()) return 0;
  int found = isam_read_eq(CARD_INDEX, key, &stored_card);
  if (found != 0 && found != ERR_NOT_FOUND) return found;
  Picked p = found == 0 ? pick(stored_card, gens) : Picked{};
  for (const Generation& g : gens) {
    CardExtStored s;
    std::memcpy(s.key, key, CARD_KEY_LENGTH);
    s.generation = g.number;
    s.chunks = long(g.chunks.size());
    s.bytes = 0;
    for (const auto& c : g.chunks) s.bytes += c.second.size();
    s.decoded = g.whole;
    s.has_head = g.has_head;
    if (g.has_head) s.head = g.head;
    if (g.whole) s.ext = g.ext;
    s.problem = g.problem;
    s.beyond = long(g.beyond.size());
    if (!g.has_head) {
      s.state = g.chunks.count(0) ? CardExtState::damaged : CardExtState::incomplete;
      if (s.problem.empty())
        s.problem = g.chunks.count(0) ? "its head cannot be read" : "its head is missing";
    } else if (!g.whole) {
      s.state = CardExtState::damaged;
    } else if (found != 0) {
      s.state = CardExtState::orphan;
    } else if (!same_names(g.head.card, stored_card)) {
      s.state = CardExtState::renamed;
    } else {
      s.state = p.generation != &g ? CardExtState::left_over
                : g.committed      ? CardExtState::current
                                   : CardExtState::unmarked;
    }
    visit(s);
  }
  return 0;
}

int card_ext_remove_beyond(const char key[CARD_KEY_LENGTH], uint16_t generation) {
  std::vector<Generation> gens;
  if (int rc = list_for_change(key, &gens)) return rc;
  for (const Generation& g : gens) {
    if (g.number != generation) continue;
    std::map<uint16_t, uint32_t> past;
    for (uint16_t k : g.beyond) past[k] = g.checks.at(k);
    return remove_chunks(key, generation, past);
  }
  return 0;
}

int card_ext_restore_mark(const char key[CARD_KEY_LENGTH], uint16_t generation) {
  std::vector<Generation> gens;
  if (int rc = list_for_change(key, &gens)) return rc;
  for (const Generation& g : gens)
    if (g.number == generation && g.checks.count(0))
      return write_mark(key, generation, g.checks.at(0));
  return 0;
}

int card_ext_survey(const std::function<void(const CardExtStored&)>& visit) {
  if (!card_ext_ready()) return 0;
  int rc = isam_read_first(CARD_EXT_INDEX, chunk);
  while (rc == 0) {
    char key[CARD_KEY_LENGTH];
    std::memcpy(key, chunk + KEY_AT, CARD_KEY_LENGTH);
    if ((rc = card_ext_survey_key(key, visit)) != 0) return rc;
    // On from the last chunk of the key.
    unsigned char past[CARD_EXT_KEY_LENGTH];
    key_bytes(key, 0xFFFF, 0xFFFF, past);
    rc = isam_read_ge(CARD_EXT_INDEX, past, chunk);
    while (rc == 0 && std::memcmp(chunk + KEY_AT, key, CARD_KEY_LENGTH) == 0)
      rc = isam_read_next(CARD_EXT_INDEX, chunk);
  }
  return rc == ERR_NOT_FOUND ? 0 : rc;
}
