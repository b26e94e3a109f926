// Administration: the check of a whole file set for `cardset check`. Every
// invariant the engine relies on, changing nothing: headers, every index
// tree, every data file's slots and free chain, and that records and index
// keys agree. One pass over each file.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "engine.h"
#include "index.h"
#include "isam_admin.h"

namespace {

// The keys of one index, found by its verification, looked up by position.
struct IndexKeys {
  int16_t file = -1;
  int key_length = 0;
  std::vector<uint8_t> keys;          // key_length bytes each, in key order
  std::vector<int32_t> positions;     // parallel to the keys
  std::vector<uint32_t> by_position;  // entry numbers sorted by position
  std::vector<bool> matched;

  long find(int32_t p) const {
    auto it = std::lower_bound(by_position.begin(), by_position.end(), p,
                               [&](uint32_t e, int32_t v) { return positions[e] < v; });
    return it != by_position.end() && positions[*it] == p ? long(*it) : -1;
  }
};

// The slots of one data file as its scan found them.
struct DataScan {
  int16_t d = -1;
  int rl = 0;                   // record length
  int32_t first = 0;            // position of the first slot
  long slots = 0;               // slots up to the logical end
  long whole = 0;               // of them within the file as it is
  std::vector<uint8_t> marked;  // per slot: 0 live, 1 marked, 2 unreadable
  std::vector<int32_t> link;    // the link of every marked slot
};

// A finding with its numbers and keys taken out: what it says, not where.
std::string kind_of(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    bool digit = false;
    for (; j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j])) &&
           !std::islower(static_cast<unsigned char>(text[j]));
         ++j)
      if (std::isdigit(static_cast<unsigned char>(text[j]))) digit = true;
    if (digit) {
      out += '#';
      i = j;
    } else {
      out.append(text, i, std::max<size_t>(j - i, 1));
      i += std::max<size_t>(j - i, 1);
    }
  }
  return out;
}

// What a finding says about a record's keys, so that it can be looked at
// again on its own: another program half-way through a change shows such
// things for a moment.
enum FindingKind {
  FINDING_OTHER,    // looked at again by checking the whole set again
  FINDING_MISSING,  // the record's key leads nowhere, or elsewhere
  FINDING_STALE,    // a key leads to the record, which does not give it
  FINDING_SHARED,   // several keys lead to the record
  FINDING_COUNT,    // the index's key count is not the number of its keys
};
struct Finding {
  int16_t file;
  std::string text;
  FindingKind kind = FINDING_OTHER;
  int32_t position = 0;       // the record
  std::vector<uint8_t> keys;  // the keys found leading to it, key length each
};

class Checker {
 public:
  Checker() = default;
  AdmCheckTotals run();
  const std::vector<Finding>& findings() const { return found_; }

 private:
  AdmCheckTotals totals_{};
  std::vector<Finding> found_;
  std::vector<IndexKeys> verified_;  // per file number; file -1 when not verified

  void problem(int16_t file, const std::string& text) {
    found_.push_back(Finding{file, text, FINDING_OTHER, 0, {}});
    ++totals_.problems;
  }
  void key_problem(int16_t x, FindingKind kind, int32_t p, std::vector<uint8_t> keys,
                   const std::string& text) {
    found_.push_back(Finding{x, text, kind, p, std::move(keys)});
    ++totals_.problems;
  }
  void check_header(int16_t n);
  void check_index(int16_t x);
  void check_data(int16_t d);
  std::vector<int16_t> usable_indexes(int16_t d);
  void scan_slots(DataScan* scan, const std::vector<int16_t>& indexes);
  void match_keys(const std::vector<int16_t>& indexes, const uint8_t* record, int32_t p);
  bool torn(int16_t d, int32_t p, const uint8_t* record);
  void check_free_chain(const DataScan& scan);
  void report_orphan_keys(const std::vector<int16_t>& indexes);
};

void Checker::check_header(int16_t n) {
  const FileHeader& h = eng_files[n].header;
  int32_t empty_end = 0;
  if (h.file_type == FILE_TYPE_DATA) {
    if (h.record_length < DAT_LINK_SIZE)
      problem(n, "record length " + std::to_string(h.record_length) + " is below 5");
    empty_end = std::max<int32_t>(ENG_HEADER_SIZE, h.record_length) - 1;
  } else {
    empty_end = std::max<int32_t>(ENG_HEADER_SIZE * (h.member_count + 1), h.node_size) - 1;
  }
  if (h.logical_end < empty_end)
    problem(n, "logical end " + std::to_string(h.logical_end) + " inside the header area");
  if (h.physical_end < h.logical_end)
    problem(n, "physical end " + std::to_string(h.physical_end) + " below the logical end " +
                   std::to_string(h.logical_end));
  if (h.file_type == FILE_TYPE_DATA && h.free_head < 0)
    problem(n, "free chain head " + std::to_string(h.free_head));
}

void Checker::check_index(int16_t x) {
  FileControl* member = &eng_files[x];
  IndexKeys& ik = verified_[size_t(x)];
  ik.file = x;
  ik.key_length = member->header.key_length;
  int length = std::clamp(ik.key_length, 0, IDX_MAX_KEY);
  IdxVerifyResult r = idx_verify_member(
      member,
      [&](const char* text) {
        if (kind_of(text) == "member #: key count #, the leaves hold #")
          key_problem(x, FINDING_COUNT, 0, {}, text);
        else
          problem(x, text);
      },
      [&](const uint8_t* key, int32_t position) {
        ik.keys.insert(ik.keys.end(), key, key + length);
        ik.positions.push_back(position);
      });
  ++totals_.indexes;
  totals_.keys += r.keys;
  ik.by_position.resize(ik.positions.size());
  for (uint32_t i = 0; i < ik.by_position.size(); ++i) ik.by_position[i] = i;
  std::stable_sort(ik.by_position.begin(), ik.by_position.end(),
                   [&](uint32_t a, uint32_t b) { return ik.positions[a] < ik.positions[b]; });
  size_t kl = size_t(length);
  for (size_t i = 1; i < ik.by_position.size(); ++i) {
    uint32_t a = ik.by_position[i - 1], b = ik.by_position[i];
    if (ik.positions[b] != ik.positions[a]) continue;
    std::vector<uint8_t> keys(ik.keys.begin() + long(a * kl), ik.keys.begin() + long((a + 1) * kl));
    keys.insert(keys.end(), ik.keys.begin() + long(b * kl), ik.keys.begin() + long((b + 1) * kl));
    key_problem(x, FINDING_SHARED, ik.positions[b], std::move(keys),
                "record " + std::to_string(ik.positions[b]) + " has more than one key");
  }
  ik.matched.assign(ik.positions.size(), false);
}

// The verified indexes of data file d whose keys can be built and compared.
std::vector<int16_t> Checker::usable_indexes(int16_t d) {
  std::vector<int16_t> indexes;
  for (int16_t x : eng_defs[d].index_list) {
    if (x < 0) break;
    if (x >= eng_file_count || verified_[size_t(x)].file != x) continue;
    // Keys cannot be built or compared with a definition the engine would
    // stop on; an unknown key type is reported by the index's verification.
    bool usable = idx_key_type_known(eng_files[x].header.key_type);
    for (const KeySegment& seg : eng_defs[x].segments) {
      if (seg.position < 0) break;
      if (seg.mode < 0 || seg.mode > 5) {
        problem(x, "key segment mode " + std::to_string(seg.mode) + " is unknown");
        usable = false;
      }
    }
    if (usable) indexes.push_back(x);
  }
  return indexes;
}

// Reads every slot within the file, in large reads, and the ones that cannot
// be read one by one; each live record's keys are matched against its indexes.
void Checker::scan_slots(DataScan* scan, const std::vector<int16_t>& indexes) {
  FileControl* e = &eng_files[scan->d];
  int rl = scan->rl;
  int32_t first = scan->first;
  long whole = scan->whole;
  scan->marked.assign(size_t(whole), 0);
  scan->link.assign(size_t(whole), 0);
  std::vector<uint8_t> chunk;
  long per_read = std::max(1, 65535 / rl);
  for (long s = 0; s < whole;) {
    long n = std::min(per_read, whole - s);
    chunk.resize(size_t(n * rl));
    int32_t at = int32_t(first + s * rl);
    if (!eng_check_file(scan->d) ||
        eng_block_io(ENG_IO_READ, e, at, chunk.data(), uint16_t(n * rl)) != 0) {
      engine_error = 0;
      if (n > 1) {
        per_read = 1;  // find the slots that cannot be read one by one
        continue;
      }
      problem(scan->d, "record " + std::to_string(at) + " cannot be read");
      scan->marked[size_t(s)] = 2;
      ++s;
      continue;
    }
    for (long i = 0; i < n; ++i, ++s) {
      const uint8_t* rec = chunk.data() + i * rl;
      int32_t p = int32_t(first + s * rl);
      if (rec[DAT_MARK_OFFSET] == DELETED_MARK) {
        scan->marked[size_t(s)] = 1;
        scan->link[size_t(s)] = eng_get_i32(rec + DAT_NEXT_OFFSET);
        continue;
      }
      ++totals_.live;
      match_keys(indexes, rec, p);
      if (torn(scan->d, p, rec))
        problem(scan->d, "record " + std::to_string(p) +
                             " is torn: a power loss cut its last write off half-way, and it "
                             "is part its old version, part its new one");
    }
  }
}

// The keys a live record builds against the keys its indexes hold for it.
void Checker::match_keys(const std::vector<int16_t>& indexes, const uint8_t* rec, int32_t p) {
  uint8_t key[IDX_MAX_KEY + 4];
  for (int16_t x : indexes) {
    IndexKeys& ik = verified_[size_t(x)];
    int16_t k = key_build(x, rec, key, p);
    long found = ik.find(p);
    size_t kl = size_t(ik.key_length);
    const uint8_t* stored = found >= 0 ? ik.keys.data() + size_t(found) * kl : nullptr;
    if (k == 0) {
      if (found >= 0) {
        key_problem(x, FINDING_STALE, p, std::vector<uint8_t>(stored, stored + kl),
                    "record " + std::to_string(p) + " has a key though it should have none");
        ik.matched[size_t(found)] = true;
      }
      continue;
    }
    if (found < 0) {
      key_problem(x, FINDING_MISSING, p, {},
                  "record " + std::to_string(p) + ": key " + adm_hex(key, kl) + " is missing");
      continue;
    }
    ik.matched[size_t(found)] = true;
    if (idx_compare_keys(key, stored, &eng_files[x]) != 0)
      key_problem(x, FINDING_STALE, p, std::vector<uint8_t>(stored, stored + kl),
                  "record " + std::to_string(p) + ": index holds key " + adm_hex(stored, kl) +
                      ", the record gives " + adm_hex(key, kl));
  }
}

// Whether the record read at p is a torn one. A writer's change may be half
// way through it: that writer's lock is waited for and the record read again.
bool Checker::torn(int16_t d, int32_t p, const uint8_t* record) {
  if (!dat_record_torn(d, p, record)) return false;
  FileControl* e = &eng_files[d];
  bool locked = lck_data_lock_shared(p, e) == 0;
  static uint8_t again[65536];
  bool still = dat_read_record(d, p, again) != 0 ||
               (again[DAT_MARK_OFFSET] != DELETED_MARK && dat_record_torn(d, p, again));
  if (locked) (void)lck_data_unlock(p, e);
  engine_error = 0;
  return still;
}

// The free chain: only marked slots, each once.
void Checker::check_free_chain(const DataScan& scan) {
  int16_t d = scan.d;
  int rl = scan.rl;
  std::vector<bool> on_chain(size_t(scan.whole), false);
  long length = 0;
  for (int32_t p = eng_files[d].header.free_head; p != 0;) {
    int64_t off = int64_t(p) - scan.first;
    if (off < 0 || off % rl != 0 || off / rl >= scan.slots) {
      problem(d, "free chain leads to " + std::to_string(p) + ", which is no record slot");
      break;
    }
    size_t s = size_t(off / rl);
    if (off / rl >= scan.whole) break;  // past the end of the file: reported with the scan
    if (on_chain[s]) {
      problem(d, "free chain runs in a cycle at " + std::to_string(p));
      break;
    }
    if (scan.marked[s] != 1) {
      if (scan.marked[s] == 0) problem(d, "free chain holds live record " + std::to_string(p));
      break;
    }
    on_chain[s] = true;
    ++length;
    p = scan.link[s];
  }
  totals_.chained += length;
  for (long s = 0; s < scan.whole; ++s)
    if (scan.marked[size_t(s)] == 1 && !on_chain[size_t(s)]) ++totals_.marked_only;
}

// Keys that no live record claimed.
void Checker::report_orphan_keys(const std::vector<int16_t>& indexes) {
  for (int16_t x : indexes) {
    const IndexKeys& ik = verified_[size_t(x)];
    size_t kl = size_t(ik.key_length);
    for (size_t i = 0; i < ik.positions.size(); ++i) {
      if (ik.matched[i]) continue;
      const uint8_t* stored = ik.keys.data() + i * kl;
      key_problem(x, FINDING_STALE, ik.positions[i], std::vector<uint8_t>(stored, stored + kl),
                  "key " + adm_hex(stored, kl) + " leads to " + std::to_string(ik.positions[i]) +
                      ", which is no live record");
    }
  }
}

void Checker::check_data(int16_t d) {
  FileControl* e = &eng_files[d];
  const FileHeader& h = e->header;
  DataScan scan;
  scan.d = d;
  scan.rl = h.record_length;
  int rl = scan.rl;
  if (rl < DAT_LINK_SIZE) return;
  scan.first = std::max<int32_t>(ENG_HEADER_SIZE, rl);
  int32_t first = scan.first;
  scan.slots = h.logical_end >= first ? long((int64_t(h.logical_end) - first + 1) / rl) : 0;
  if (h.logical_end >= first && (int64_t(h.logical_end) - first + 1) % rl != 0)
    problem(d, "logical end " + std::to_string(h.logical_end) + " leaves a partial record slot");
  std::vector<int16_t> indexes = usable_indexes(d);

  // Slots past the end of the file cannot be read: a damaged or cut logical
  // end may claim millions of them. They are reported in one line at the end.
  scan.whole = scan.slots;
  struct stat st;
  if (fstat(e->handle, &st) == 0 && st.st_size < int64_t(first) + int64_t(scan.slots) * rl)
    scan.whole = st.st_size > first ? long((st.st_size - first) / rl) : 0;

  scan_slots(&scan, indexes);
  if (scan.whole < scan.slots) {
    long rest = scan.slots - scan.whole - 1;
    problem(d,
            "record " + std::to_string(first + int64_t(scan.whole) * rl) + " cannot be read" +
                (rest > 0 ? ", nor the " + std::to_string(rest) + " after it up to the logical end"
                          : std::string()));
  }
  check_free_chain(scan);
  report_orphan_keys(indexes);
}

AdmCheckTotals Checker::run() {
  verified_.assign(size_t(eng_file_count), IndexKeys{});
  std::vector<int16_t> data_files;
  for (int16_t n = 0; n < eng_file_count; ++n) {
    FileControl* e = &eng_files[n];
    if (!eng_defs[n].claimed || e->open_state == OPEN_STATE_CLOSED || e->header.member_number != 0)
      continue;
    ++totals_.files;
    if (!eng_check_file(n) || eng_read_headers(e) != 0) {
      problem(n, "headers cannot be read");
      engine_error = 0;
      continue;
    }
    check_header(n);
    isam_read_ahead(n);  // every file is read whole, and soon
    if (e->header.file_type == FILE_TYPE_DATA) {
      data_files.push_back(n);
    } else {
      for (int16_t k = 0; k <= e->header.member_count && n + k < eng_file_count; ++k) {
        if (!eng_check_file(int16_t(n + k))) continue;
        check_index(int16_t(n + k));
      }
    }
  }
  for (int16_t d : data_files) {
    if (!eng_check_file(d)) continue;
    check_data(d);
  }
  return totals_;
}

// ---- Looking again ----------------------------------------------------------------
// A change of another program is under way while the check reads: a card
// added after its index was read has no key yet in what the check saw, a
// key count is read before the keys it counts. What was found wrong is
// looked at again after a short wait, each record's keys under the lock the
// change holds on the record, and only what is still wrong is told.
constexpr int RELOOK_WAIT_MS = 20;
// Checks of the whole set again for the other findings: a kind of finding
// is told only when every one of them finds it too.
constexpr int RELOOKS = 3;

void relook_pause() {
  struct timespec ts = {0, long(RELOOK_WAIT_MS) * 1000000L};
  nanosleep(&ts, nullptr);
}

// The keys in the leaves of index x and its key count, read with every leaf
// held by a shared lock: a change counts its key under the lock of its leaf,
// so none is then half-way. Writers lock leaves from left to right, as this
// does. false when a leaf cannot be locked or read.
bool count_keys_locked(int16_t x, long* leaves, long* count) {
  FileControl* member = eng_check_file(x);
  if (!member) return false;
  FileControl* host = eng_host(member);
  uint8_t first[ENG_MAX_KEY];
  engine_error = 0;
  int32_t p = idx_find_first(x, first) == 0 ? 0 : member->current_node;
  if (engine_error != 0) return false;
  std::vector<int32_t> held;
  std::vector<uint8_t> image(host->header.node_size);
  std::set<int32_t> seen;
  bool ok = true;
  long n = 0;
  while (p != 0 && ok) {
    ok = seen.insert(p).second && lck_index_lock_shared(p, member) == 0;
    if (!ok) break;
    held.push_back(p);
    NodeHeader h{};
    ok = eng_block_io(ENG_IO_READ, host, p, image.data(), uint16_t(image.size())) == 0;
    if (ok) idx_header_decode(image.data(), &h);
    ok = ok && h.leaf == 1 && h.count >= 0;
    n += h.count;
    p = h.right_sibling;
  }
  ok = ok && eng_read_headers(host) == 0;
  *leaves = n;
  *count = member->header.key_count;
  for (int32_t at : held) (void)lck_index_unlock(at, member);
  engine_error = 0;
  return ok;
}

// Whether a finding about an index's keys still holds: a record's keys read
// again under a shared lock on the record, so that no writer is half-way
// through it; the key count against the keys under locks on the leaves. A
// count that still differs is told with the numbers found now.
bool still_wrong(Finding* found) {
  const Finding& f = *found;
  int16_t x = f.file;
  if (f.kind == FINDING_COUNT) {
    long leaves = 0, count = 0;
    if (!count_keys_locked(x, &leaves, &count)) return true;
    found->text = "member " + std::to_string(eng_files[x].header.member_number) + ": key count " +
                  std::to_string(count) + ", the leaves hold " + std::to_string(leaves);
    return leaves != count;
  }
  int16_t d = eng_defs[x].data_file;
  FileControl* entry = eng_check_file(d);
  if (!entry || !eng_check_file(x)) return true;
  // A record another program keeps locked for long is judged as it stands.
  bool locked = lck_data_lock_shared(f.position, entry) == 0;
  std::vector<uint8_t> record(entry->header.record_length);
  bool live =
      dat_read_record(d, f.position, record.data()) == 0 && record[DAT_MARK_OFFSET] != DELETED_MARK;
  uint8_t key[IDX_MAX_KEY + 4];
  int16_t k = live ? key_build(x, record.data(), key, f.position) : 0;
  auto leads_here = [&](const uint8_t* kk) { return adm_key_position(x, kk) == f.position; };
  size_t kl = size_t(eng_files[x].header.key_length);
  bool wrong = false;
  switch (f.kind) {
    case FINDING_MISSING:
      wrong = k != 0 && !leads_here(key);
      break;
    case FINDING_STALE:
      wrong = leads_here(f.keys.data()) &&
              (k == 0 || idx_compare_keys(key, f.keys.data(), &eng_files[x]) != 0);
      break;
    case FINDING_SHARED: {
      int leading = 0;
      for (size_t at = 0; at + kl <= f.keys.size(); at += kl) leading += leads_here(&f.keys[at]);
      wrong = leading > 1;
      break;
    }
    case FINDING_COUNT:
    case FINDING_OTHER:
      wrong = true;
      break;
  }
  if (locked) (void)lck_data_unlock(f.position, entry);
  engine_error = 0;
  return wrong;
}

// A whole check reads the set in large blocks on a network file system; what
// is looked at again under locks is read from the server.
AdmCheckTotals check_in_blocks(Checker* checker) {
  eng_bulk_refresh();
  EngBulkReads blocks;
  return checker->run();
}

}  // namespace

AdmCheckTotals adm_check_set(const AdmFinding& finding) {
  Checker first;
  AdmCheckTotals totals = check_in_blocks(&first);
  if (first.findings().empty()) return totals;
  relook_pause();

  std::vector<Finding> keys;    // the findings about keys still wrong
  std::set<std::string> kinds;  // of the other findings, while every check finds them
  for (const Finding& f : first.findings()) {
    Finding again = f;
    if (f.kind != FINDING_OTHER && still_wrong(&again)) keys.push_back(again);
    if (f.kind == FINDING_OTHER) kinds.insert(kind_of(f.text));
  }
  std::vector<const Finding*> told;
  for (const Finding& f : keys) told.push_back(&f);
  Checker again;
  bool checked_again = false;
  for (int look = 0; look < RELOOKS && !kinds.empty(); ++look) {
    if (look > 0) relook_pause();
    again = Checker();
    (void)check_in_blocks(&again);
    checked_again = true;
    std::set<std::string> now;
    for (const Finding& f : again.findings())
      if (f.kind == FINDING_OTHER && kinds.count(kind_of(f.text))) now.insert(kind_of(f.text));
    kinds.swap(now);
  }
  if (checked_again)
    for (const Finding& f : again.findings())
      if (f.kind == FINDING_OTHER && kinds.count(kind_of(f.text))) told.push_back(&f);
  std::stable_sort(told.begin(), told.end(),
                   [](const Finding* a, const Finding* b) { return a->file < b->file; });
  for (const Finding* f : told)
    if (finding) finding(f->file, eng_host(&eng_files[f->file])->name, f->text.c_str());
  totals.problems = long(told.size());
  return totals;
}
