// Writes cut off at a sector boundary by a power loss, for records that no
// key protects (a record that builds no key) and records that span several
// sectors: every record reads as one of its versions or is refused, check
// names every record that is neither, and rebuild's sorting recovers it.
#include <filesystem>
#include <set>
#include <sstream>

#include "isam_admin.h"
#include "isam_fixture.h"

namespace {

namespace fs = std::filesystem;

// Records of 767 bytes: flag (2), a fill byte, with the name at 10 (8). The
// one index holds the name, unique; a blank name builds no key. At 767 * k
// the records of slots 2, 4 and 6 span three sectors, and the mark and link
// of a release at slots 2 and 4 cross a boundary (outside the name).
constexpr int16_t DATA = 2;
constexpr int16_t BY_NAME = 1;
constexpr int RECORD = 767;
const char* const SET =
    "4 1 4 2\n"
    "0 LOCKS.DAT 16 0 1 0\n"
    "2 DATA.DAT 767 0 1 1\n"
    "1 NAME.IDX 8 0 0 0 0 1 1 32 1\n"
    "10 8 0\n";
const char* const FILES[] = {"SET.DDL", "LOCKS.DAT", "DATA.DAT", "NAME.IDX", "DATA.SUM"};

struct Rec {
  uint8_t b[RECORD];
};

Rec make(const std::string& name, char fill) {
  Rec r;
  std::memset(r.b, fill, RECORD);
  r.b[0] = r.b[1] = 0;
  std::memset(r.b + 10, ' ', 8);
  std::memcpy(r.b + 10, name.data(), std::min<size_t>(8, name.size()));
  return r;
}

std::string text(const Rec& r) { return std::string(reinterpret_cast<const char*>(r.b), RECORD); }

std::vector<uint8_t> key_of(const std::string& name) {
  std::vector<uint8_t> k(8, ' ');
  std::memcpy(k.data(), name.data(), std::min<size_t>(8, name.size()));
  return k;
}

// The base: ALPHA, BETA (then deleted: slot 2 is free), GAMMA, DELTA,
// EPSILON in slots 1 to 5.
const char* const NAMES[] = {"ALPHA", "BETA", "GAMMA", "DELTA", "EPSILON", "ZETA"};

struct Change {
  const char* name;
  const char* current;  // the record made current first: a name read, "" added without a key
  const char* to;       // the change: the record's new name, "-" to delete, "+" adds it
};
// slot 6 is the end; a record without a key added first takes slot 2.
const Change changes[] = {
    {"add without a key", nullptr, "+"},
    {"rewrite without a key, in place", "", ""},
    {"rewrite with a key, in place", "DELTA", "DELTA"},
    {"delete without a key", "", "-"},
    {"delete with a key", "DELTA", "-"},
    {"rewrite without a key to one", "", "ZETA"},
    {"rewrite with a key to none", "DELTA", ""},
};

// Every version any change writes: the base's, the current ones' ('p') and
// the changes' ('n').
std::set<std::string> known_versions() {
  std::set<std::string> out;
  for (const char* n : NAMES)
    for (char fill : {'b', 'p', 'n'}) out.insert(text(make(n, fill)));
  for (char fill : {'p', 'n'}) out.insert(text(make("", fill)));
  return out;
}

class TornRecords : public IsamTest {
 protected:
  void SetUp() override {
    IsamTest::SetUp();
    base_ = path("base");
    fs::create_directories(base_);
    write_data_file(base_ + "/LOCKS.DAT", 16);
    write_data_file(base_ + "/DATA.DAT", RECORD);
    write_index_file(base_ + "/NAME.IDX", {{8}}, 256);
    write_text(base_ + "/SET.DDL", SET);
    write_text(base_ + "/DATA.SUM", "");
    ASSERT_EQ(isam_open((base_ + "/SET.DDL").c_str()), 0);
    for (int i = 0; i < 5; ++i) {
      static Rec r;
      r = make(NAMES[i], 'b');
      ASSERT_EQ(isam_add_record(DATA, r.b), 0) << NAMES[i];
    }
    static Rec beta;
    ASSERT_EQ(isam_read_eq(BY_NAME, key_of("BETA").data(), beta.b), 0);
    ASSERT_EQ(isam_delete_record(DATA), 0);
    ASSERT_EQ(isam_close(), 0);
  }

  // In a child: a fresh copy of the base, the change with every sync from
  // the window-th on failing, then (with a loss) the power loss and the
  // judgement. Prints "pending POSITION LENGTH" for each write not on disk,
  // "done" when the change met no failing sync, and a "problem:" line for
  // each thing wrong.
  std::string run(const Change& c, int window, const std::vector<bool>* drop,
                  const std::vector<OsTear>& tears) {
    std::string dir = path("t");
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const char* f : FILES) fs::copy_file(base_ + "/" + f, dir + "/" + f);
    ChildRun r = ts_run_in_child([&] {
      os_fault_install();
      std::string param = dir + "/SET.DDL";
      if (isam_open(param.c_str()) != 0) return 1;
      static Rec current, changed;
      if (c.current && *c.current) {
        if (isam_read_eq(BY_NAME, key_of(c.current).data(), current.b) != 0) return 2;
      } else if (c.current) {
        current = make("", 'p');
        if (isam_add_record(DATA, current.b) != 0) return 3;
      }
      int syncs = os_fault_syncs();
      os_fault_fail_sync(window + 1, EIO, true);
      std::string to = c.to;
      changed = make(to == "+" ? "" : to, 'n');
      if (to == "-")
        (void)isam_delete_record(DATA);
      else if (to == "+")
        (void)isam_add_record(DATA, changed.b);
      else
        (void)isam_rewrite_record(DATA, changed.b);
      for (const OsPendingWrite& w : os_fault_pending())
        std::printf("pending %lld %zu\n", (long long)w.position, w.length);
      if (os_fault_syncs() - syncs <= window) std::printf("done\n");
      if (!drop) return 0;
      os_fault_crash(*drop, tears);
      eng_abandon();
      os_fault_remove();
      std::printf("%s", judge(dir).c_str());
      return 0;
    });
    return r.status == 0 ? r.output : "problem: the run ended with " + std::to_string(r.status);
  }

  // What is wrong with the set after the power loss.
  static std::string judge(const std::string& dir) {
    std::string problems;
    std::set<std::string> known = known_versions();
    std::set<int32_t> mixed;
    std::string data = ts_read_file(dir + "/DATA.DAT");
    int32_t end = header_at(dir + "/DATA.DAT").logical_end;
    for (int32_t p = RECORD; p + RECORD - 1 <= end && size_t(p + RECORD) <= data.size();
         p += RECORD) {
      std::string record = data.substr(size_t(p), RECORD);
      if (uint8_t(record[0]) != DELETED_MARK && !known.count(record)) mixed.insert(p);
    }
    if (isam_open((dir + "/SET.DDL").c_str()) != 0) return "problem: the set does not open\n";
    std::string findings;
    (void)adm_check_set(
        [&](int16_t, const char*, const char* t) { findings += t + std::string("\n"); });
    for (int32_t p : mixed)
      if (findings.find("record " + std::to_string(p)) == std::string::npos)
        problems += "problem: check names nothing at the mixed record " + std::to_string(p) + "\n";
    for (const char* n : NAMES) {
      Rec r;
      int16_t rc = isam_read_eq(BY_NAME, key_of(n).data(), r.b);
      int32_t at = adm_key_position(BY_NAME, key_of(n).data());
      if (rc == 0 && !known.count(text(r)))
        problems += std::string("problem: ") + n + " reads as no version of it\n";
      if (rc == ERR_RECORD_CHANGED && !mixed.count(at))
        problems += std::string("problem: ") + n + " is refused, though whole\n";
    }
    AdmSlots slots;
    if (adm_sort_slots(DATA, &slots) != 0) problems += "problem: the slots cannot be sorted\n";
    for (int32_t p : mixed)
      if (std::find(slots.recover.begin(), slots.recover.end(), p) == slots.recover.end())
        problems += "problem: rebuild would keep the mixed record " + std::to_string(p) + "\n";
    isam_close();
    return problems;
  }

  std::string base_;
};

TEST_F(TornRecords, NoRecordReadsMixedAndCheckAndRebuildFindEveryOne) {
  long trials = 0;
  std::set<std::string> failures;
  for (const Change& c : changes) {
    for (int window = 0;; ++window) {
      std::string probe = run(c, window, nullptr, {});
      std::vector<std::pair<int64_t, size_t>> pending;
      std::istringstream lines(probe);
      for (std::string word; lines >> word;) {
        if (word != "pending") continue;
        int64_t at;
        size_t length;
        lines >> at >> length;
        pending.push_back({at, length});
      }
      for (size_t i = 0; i < pending.size(); ++i) {
        int64_t end = pending[i].first + int64_t(pending[i].second);
        for (int64_t at = (pending[i].first / 512 + 1) * 512; at < end; at += 512)
          for (bool keep_head : {true, false})
            for (bool others_lost : {false, true}) {
              std::vector<bool> drop(pending.size(), others_lost);
              drop[i] = false;
              std::string out = run(c, window, &drop, {OsTear{i, at, keep_head}});
              ++trials;
              for (size_t p = out.find("problem:"); p != std::string::npos;
                   p = out.find("problem:", p + 1))
                failures.insert(std::string(c.name) + ", window " + std::to_string(window) + ": " +
                                out.substr(p, out.find('\n', p) - p));
            }
      }
      if (probe.find("done") != std::string::npos || probe.find("problem:") != std::string::npos)
        break;
    }
  }
  std::printf("%ld writes cut off at a sector boundary\n", trials);
  EXPECT_GT(trials, 40);
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

// A rewrite stopped at a sector boundary inside its record, its checks on
// disk and the record's lock held: on the way the record is part old, part
// new. Check and a reader that waits for locks wait for the writer, then
// find the record whole and nothing wrong.
TEST_F(TornRecords, CheckAndReadersWaitForAWriteUnderWay) {
  const int32_t slot4 = 4 * RECORD;  // sectors from record bytes 4 and 516
  int paused[2], resume[2];
  ASSERT_EQ(pipe(paused), 0);
  ASSERT_EQ(pipe(resume), 0);
  std::string param = base_ + "/SET.DDL";
  pid_t writer = ts_start_child([&] {
    os_fault_install();
    static Rec current, changed;
    if (isam_open(param.c_str()) != 0 || isam_lock(ISAM_LOCK_ON) != 0 ||
        isam_read_eq(BY_NAME, key_of("DELTA").data(), current.b) != 0)
      return 10;
    changed = make("DELTA", 'n');
    os_fault_pause_write(slot4, RECORD, paused[1], resume[0], 516);
    int16_t rc = isam_rewrite_record(DATA, changed.b);
    isam_lock(ISAM_LOCK_OFF);
    return rc == 0 && isam_close() == 0 ? 0 : 1;
  });
  char m = 0;
  ASSERT_EQ(read(paused[0], &m, 1), 1) << "the writer never reached the record";
  struct Look {
    const char* name;
    std::function<std::string()> run;
  } looks[] = {
      {"check",
       [] {
         std::string findings;
         (void)adm_check_set(
             [&](int16_t, const char*, const char* t) { findings += t + std::string("\n"); });
         return findings;
       }},
      {"reader",
       [] {
         Rec r;
         if (isam_lock(ISAM_LOCK_READ) != 0) return std::string("no read locks");
         int16_t rc = isam_read_eq(BY_NAME, key_of("DELTA").data(), r.b);
         isam_lock(ISAM_LOCK_OFF);
         if (rc != 0) return "the read gave " + std::to_string(rc);
         return text(r) == text(make("DELTA", 'n')) ? std::string() : "another version read";
       }},
  };
  std::vector<pid_t> lookers;
  std::vector<int> told;
  for (const Look& look : looks) {
    int t[2];
    ASSERT_EQ(pipe(t), 0);
    lookers.push_back(ts_start_child([&] {
      os_fault_install();
      if (isam_open_read(param.c_str()) != 0) return 10;
      os_fault_notify_refused_lock(t[1]);
      std::string wrong = look.run();
      if (!wrong.empty()) std::fprintf(stderr, "%s: %s", look.name, wrong.c_str());
      isam_close();
      return wrong.empty() ? 0 : 1;
    }));
    close(t[1]);
    told.push_back(t[0]);
  }
  for (size_t i = 0; i < told.size(); ++i) {
    EXPECT_EQ(read(told[i], &m, 1), 1) << looks[i].name << " did not wait for the writer";
    close(told[i]);
  }
  ASSERT_EQ(write(resume[1], "r", 1), 1);
  EXPECT_EQ(ts_wait_child(writer).status, 0);
  for (size_t i = 0; i < lookers.size(); ++i)
    EXPECT_EQ(ts_wait_child(lookers[i]).status, 0) << looks[i].name;
  for (int fd : {paused[0], paused[1], resume[0], resume[1]}) close(fd);
}

// Versions that differ in one sector only leave one or the other whatever
// part of the write is lost: the rewrite flushes once. An entry that a power
// loss left at the slot is written over first, at the cost of a flush.
TEST_F(TornRecords, AChangeWithinOneSectorWritesNoEntryUnlessOneIsThere) {
  os_fault_install();
  ASSERT_EQ(isam_open((base_ + "/SET.DDL").c_str()), 0);
  static Rec current, changed;
  auto flushes_of_rewrite = [&](char mark) {
    EXPECT_EQ(isam_read_eq(BY_NAME, key_of("DELTA").data(), current.b), 0);
    changed = current;
    changed.b[600] = uint8_t(mark);  // slot 4's third sector, from record byte 516
    int before = os_fault_syncs();
    EXPECT_EQ(isam_rewrite_record(DATA, changed.b), 0);
    return os_fault_syncs() - before;
  };
  EXPECT_EQ(flushes_of_rewrite('x'), 1);
  int32_t slot4 = 4 * RECORD;
  Rec other = make("DELTA", 'n');
  ASSERT_EQ(dat_guard_write(DATA, slot4, changed.b, other.b), 0);  // never cleared
  EXPECT_EQ(flushes_of_rewrite('y'), 2);
  EXPECT_EQ(flushes_of_rewrite('z'), 1);
  ASSERT_EQ(isam_close(), 0);
}

}  // namespace
