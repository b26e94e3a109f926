// Several processes on one card file set with small index nodes: writers add,
// rewrite and delete cards through the record operations while walkers read
// the whole set with next and previous. Afterwards `cardset check` is clean,
// every acknowledged change is there, and no walk missed a card that stayed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine.h"
#include "index.h"
#include "index_fixture.h"

namespace {

// The parent builds the set with only the stable cards, closes it, then starts walkers and writers
// as children that each open it for themselves. Each writer tracks the keys of its acknowledged
// changes and writes them to a file when it ends; the parent merges those files with the stable
// keys into the expected contents. Walkers go on until the parent creates the done file, after it
// has waited for the writers. Children report failure through their exit status, with details of a
// failed check on stderr.
constexpr int16_t CARD_INDEX = 1;
constexpr int16_t CARD_DATA = 2;
constexpr int RECORD = 342;
constexpr int STABLE = 150;
constexpr int WRITERS = 3;
constexpr int WALKERS = 2;

using Card = std::vector<uint8_t>;

// The offsets and lengths (2 for 4, 22 for 4, 42 for 2) are the key segments the test writes into
// the DDL; the two must change together.
std::string card_key(const Card& r) {
  return std::string(reinterpret_cast<const char*>(&r[2]), 4) +
         std::string(reinterpret_cast<const char*>(&r[22]), 4) +
         std::string(reinterpret_cast<const char*>(&r[42]), 2);
}

// The inverse of card_key. The key must have exactly 10 bytes: the last copy runs to its end, so
// an 11th byte would land at offset 44, outside the key.
Card card_with_key(const std::string& k) {
  Card r(RECORD, ' ');
  std::copy(k.begin(), k.begin() + 4, r.begin() + 2);
  std::copy(k.begin() + 4, k.begin() + 8, r.begin() + 22);
  std::copy(k.begin() + 8, k.end(), r.begin() + 42);
  return r;
}

// Gives S007AAAAAA for 7; the key stays at 10 bytes only while i is below 1000.
std::string stable_key(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "S%03dAAAAAA", i);
  return b;
}

// Keys of writer w fall between the stable keys.
std::string writer_key(int w, std::mt19937& rng) {
  // For writer 1 this may give S007W1QXBD, after S007AAAAAA and before S008AAAAAA. The writer's
  // number keeps the writers' keys apart, and must be a single digit for the key to stay at 10
  // bytes.
  char b[16];
  std::snprintf(b, sizeof b, "S%03dW%d%c%c%c%c", int(rng() % STABLE), w, char('A' + rng() % 26),
                char('A' + rng() % 26), char('A' + rng() % 26), char('A' + rng() % 26));
  return b;
}

// Returns 0, 10 if the set does not open, 11 if it does not close, and 1 for an operation with an
// unexpected result. It changes only cards it added itself, so the stable cards stay for the
// walkers.
int writer(const std::string& param, int w, int ops) {
  if (isam_open(param.c_str()) != 0) return 10;
  std::mt19937 rng(unsigned(7 + w));
  std::set<std::string> live;
  Card current(RECORD);
  for (int op = 0; op < ops; ++op) {
    // With no card of its own left, the writer can only add.
    unsigned kind = live.empty() ? 0 : unsigned(rng() % 3);
    // Setting the mode afresh on each pass lets the paths below leave with continue; the call
    // after the loop turns it off for the last one.
    isam_lock(ISAM_LOCK_OFF);
    isam_lock(ISAM_LOCK_ON_CHECKED);
    if (kind == 0) {
      std::string k = writer_key(w, rng);
      if (live.count(k)) continue;
      Card c = card_with_key(k);
      int16_t rc = isam_add_record(CARD_DATA, c.data());
      if (rc == 0)
        live.insert(k);
      else if (rc != ERR_DUPLICATE_KEY)
        return std::fprintf(stderr, "writer %d: add %d\n", w, rc), 1;
      continue;
    }
    auto it = live.begin();
    std::advance(it, long(rng() % live.size()));
    std::string k = *it;
    // At or above the key with position 0: the card itself, also in an
    // index that carries positions.
    uint8_t key[IDX_MAX_KEY] = {};
    std::copy(k.begin(), k.end(), key);
    int16_t rc = isam_read_ge(CARD_INDEX, key, current.data());
    // No other writer touches this card, so anything but an exact match is a failure, not a race.
    if (rc != 0 || card_key(current) != k)
      return std::fprintf(stderr, "writer %d: read %d\n", w, rc), 1;
    if (kind == 1) {
      std::string n = writer_key(w, rng);
      if (live.count(n)) continue;
      Card c = card_with_key(n);
      // The call names no record: it works on the one the read above made current, as the delete
      // below does.
      rc = isam_rewrite_record(CARD_DATA, c.data());
      if (rc == 0) {
        live.erase(k);
        live.insert(n);
      } else if (rc != ERR_DUPLICATE_KEY) {
        return std::fprintf(stderr, "writer %d: rewrite %d\n", w, rc), 1;
      }
    } else {
      rc = isam_delete_record(CARD_DATA);
      if (rc != 0) return std::fprintf(stderr, "writer %d: delete %d\n", w, rc), 1;
      live.erase(k);
    }
  }
  isam_lock(ISAM_LOCK_OFF);
  if (isam_close() != 0) return 11;
  // Written only after a successful close; a writer that fails earlier leaves no list.
  std::ofstream out(param + ".writer" + std::to_string(w));
  for (const std::string& k : live) out << k << '\n';
  return 0;
}

// Reads the set end to end, forwards or backwards, retrying a step that met
// a card changed under it; the keys seen, or false on a failure. Each read
// goes to the buffer that is not the current record's: a read refused with
// 160 has filled its buffer with the changed card, and the next step builds
// its key from the current record's buffer.
bool walk(bool forward, std::vector<std::string>* seen) {
  Card buffers[2] = {Card(RECORD), Card(RECORD)};
  int next = 0;
  int16_t rc = forward ? isam_read_first(CARD_INDEX, buffers[next].data())
                       : isam_read_last(CARD_INDEX, buffers[next].data());
  int retries = 0;
  while (rc == 0 || rc == ERR_RECORD_CHANGED) {
    // The buffers swap only on success. After a good read into buffer 0 the next goes to buffer 1,
    // and if refused is repeated there, leaving buffer 0 intact. Only refusals in a row count: the
    // 2001st ends the walk.
    if (rc == 0) {
      seen->push_back(card_key(buffers[next]));
      next = 1 - next;
      retries = 0;
    } else if (++retries > 2000) {
      return false;
    }
    uint8_t* into = buffers[next].data();
    // Until one card has been read there is no current record to step from, so the walk starts
    // again from its end of the set.
    if (seen->empty()) {
      rc = forward ? isam_read_first(CARD_INDEX, into) : isam_read_last(CARD_INDEX, into);
    } else {
      rc = forward ? isam_read_next(CARD_INDEX, into) : isam_read_prev(CARD_INDEX, into);
    }
  }
  if (rc != ERR_NOT_FOUND) std::fprintf(stderr, "walk: %d\n", rc);
  // Running off the end is the only good finish; an empty set also gives true, with nothing seen.
  return rc == ERR_NOT_FOUND;
}

int walker(const std::string& param, const std::string& done, int id) {
  if (isam_open(param.c_str()) != 0) return 10;
  isam_lock(ISAM_LOCK_OFF);
  int walks = 0;
  for (bool last = false; !last; ++walks) {
    // Looked up before the walk, not after, so the last walk starts when the writers have already
    // finished, and at least one walk is always made.
    last = access(done.c_str(), F_OK) == 0;
    // Walker 0 starts forwards and walker 1 backwards, and each then alternates.
    bool forward = (walks + id) % 2 == 0;
    std::vector<std::string> seen;
    if (!walk(forward, &seen)) return 1;
    if (!forward) std::reverse(seen.begin(), seen.end());
    // Strict order also catches a card met twice, and the binary search below depends on it.
    for (size_t i = 1; i < seen.size(); ++i)
      if (!(seen[i - 1] < seen[i]))
        return std::fprintf(stderr, "walker %d: %s then %s\n", id, seen[i - 1].c_str(),
                            seen[i].c_str()),
               1;
    for (int i = 0; i < STABLE; ++i)
      if (!std::binary_search(seen.begin(), seen.end(), stable_key(i)))
        return std::fprintf(stderr, "walker %d: walk %d missed %s\n", id, walks,
                            stable_key(i).c_str()),
               1;
  }
  isam_close();
  return 0;
}

struct SetKind {
  const char* name;
  int key_type;
  int duplicates;
};

class IsamConcurrency : public ::testing::TestWithParam<SetKind> {};

TEST_P(IsamConcurrency, WritersAndWalkersAgree) {
  const SetKind kind = GetParam();
  TempDir tmp("orvane-conc", TempPlace::memory);
  const std::string dir = tmp.path, param = dir + "/ORVANE.DDL";
  ASSERT_FALSE(dir.empty());
  {
    std::ofstream ddl(param);
    // With duplicates the index key is 14 bytes: the 10 from the card and 4 for the record
    // position.
    ddl << "8 1 8 2\n0 LOCKS.DAT 16 0 1 0\n2 CARDS.DAT 342 8208 1 1\n"
        << "1 CARDS.IDX " << (kind.duplicates ? 14 : 10) << ' ' << kind.key_type << ' '
        << kind.duplicates << " 0 8192 1 0 32 3\n2 4 0\n22 4 0\n42 2 0\n";
  }
  const std::string cardset = std::string(std::getenv("ORVANE_BUILD_DIR")) + "/cardset";
  ASSERT_EQ(
      std::system((ts_shell_quote(cardset) + " make " + ts_shell_quote(param) + " --node-size 256")
                      .c_str()),
      0);

  ASSERT_EQ(isam_open(param.c_str()), 0);
  for (int i = 0; i < STABLE; ++i) {
    Card c = card_with_key(stable_key(i));
    ASSERT_EQ(isam_add_record(CARD_DATA, c.data()), 0);
  }
  ASSERT_EQ(isam_close(), 0);

  const std::string done = dir + "/done";
  std::vector<pid_t> writers, walkers;
  for (int w = 0; w < WALKERS; ++w)
    walkers.push_back(ts_start_child([&, w] { return walker(param, done, w); }));
  for (int w = 0; w < WRITERS; ++w)
    writers.push_back(ts_start_child([&, w] { return writer(param, w, 300); }));
  // These must not be fatal assertions: returning here would skip creating the done file, and the
  // walkers would never stop.
  for (pid_t p : writers) EXPECT_EQ(ts_wait_child(p).status, 0);
  std::ofstream(done) << "done\n";
  for (pid_t p : walkers) EXPECT_EQ(ts_wait_child(p).status, 0);

  std::set<std::string> want;
  for (int i = 0; i < STABLE; ++i) want.insert(stable_key(i));
  for (int w = 0; w < WRITERS; ++w) {
    std::ifstream in(param + ".writer" + std::to_string(w));
    for (std::string line; std::getline(in, line);) want.insert(line);
  }
  ASSERT_EQ(isam_open(param.c_str()), 0);
  std::vector<std::string> seen;
  EXPECT_TRUE(walk(true, &seen));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), want);
  // The set comparison above hides repeated keys, so the index's own count is compared too.
  EXPECT_EQ(idx_key_count(&eng_files[CARD_INDEX]), int32_t(want.size()));
  ASSERT_EQ(isam_close(), 0);

  ChildRun check = ts_run_program({cardset, "check", dir});
  EXPECT_EQ(check.status, 0) << check.output;
}

INSTANTIATE_TEST_SUITE_P(Sets, IsamConcurrency,
                         ::testing::Values(SetKind{"plain", 0, 0},
                                           SetKind{"compressed_dups", 12, 1}),
                         [](const ::testing::TestParamInfo<SetKind>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
