// Child processes for the benchmarks: each run creates its set, times its
// phases in chunks (the cards of a chunk are made before its clock starts)
// and checks every answer, then hands its figures back through a pipe.
#include "bench_run.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

// Forks a child to do the store work, so the memory a store uses is charged to that child alone,
// and carries the results back as raw structs over a pipe. A single run makes a fresh set, adds
// its cards, and goes through the planned phases in enum order on one SingleRun, whose chunk
// buffers the phases reuse. Deletion comes last because the earlier phases expect all n cards to
// be present. A concurrent run copies a prefilled template and releases several children at once
// through a pair of pipes. In both, a run counts as good only if the answers were right, the
// figures arrived whole and the child exited with zero.
const char* const bench_phase_names[PH_COUNT] = {"add",  "read_eq", "read_ge",
                                                 "scan", "rewrite", "delete_half"};

namespace {

constexpr long kChunk = 1024;
// Reads and rewrites draw from separate sequences. The read check and the concurrent readers
// recompute picks from this seed, so a phase must use one seed throughout.
constexpr uint32_t kReadSeed = 0x1234567U;
constexpr uint32_t kRewriteSeed = 0x7654321U;

double now_us() {
  // The monotonic clock is shared by the processes of one machine, which lets the parent subtract
  // its own start time from a finish time a child reports. A wall clock could jump in between.
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// A card drawn at random from the first n.
uint32_t pick(uint32_t seed, long j, long n) {
  // Depends only on seed, j and n, so a caller can work out again which card an operation used
  // instead of storing it. Cards can repeat, and n must be above zero because it is the divisor.
  return bench_mix(bench_mix(seed) + static_cast<uint32_t>(j)) % static_cast<uint32_t>(n);
}

bool check(bool good, const char* store, const char* what, long j) {
  if (!good)
    std::fprintf(stderr, "bench %s: wrong answer in %s at operation %ld\n", store, what, j);
  return good;
}

// The phases of one run, with the buffers of one chunk.
struct SingleRun {
  // The store, plan and figures are references, so they must outlive the run; results land
  // directly in the caller's BenchFigures.
  const BenchStore& store;
  const BenchPlan& plan;
  BenchFigures& fig;
  std::vector<CardRecord> cards = std::vector<CardRecord>(kChunk);
  std::vector<CardRecord> got = std::vector<CardRecord>(kChunk);
  std::vector<uint8_t> keys = std::vector<uint8_t>(kChunk * BENCH_KEY_SIZE);
  std::vector<int> results = std::vector<int>(kChunk);

  // Start of the k-th key in the flat key buffer; k must stay below kChunk.
  uint8_t* key(long k) { return &keys[k * BENCH_KEY_SIZE]; }

  bool add() {
    double spent = 0;
    for (long base = 0; base < plan.n; base += kChunk) {
      // The last chunk may be short: n = 2500 gives chunks of 1024, 1024 and 452.
      long m = std::min(kChunk, plan.n - base);
      for (long k = 0; k < m; ++k) bench_make_card(static_cast<uint32_t>(base + k), &cards[k]);
      double t0 = now_us();
      for (long k = 0; k < m; ++k) results[k] = store.add(&cards[k]);
      spent += now_us() - t0;
      // Answers are kept during the timed loop and checked only after the clock has stopped, so
      // checking costs the store nothing. The other chunked phases do the same.
      for (long k = 0; k < m; ++k)
        if (!check(results[k] == BENCH_OK, store.name, "add", base + k)) return false;
    }
    return finish(PH_ADD, spent, plan.n);
  }

  bool read_eq() {
    double spent = 0;
    for (long base = 0; base < plan.reads; base += kChunk) {
      long m = std::min(kChunk, plan.reads - base);
      for (long k = 0; k < m; ++k) bench_key_of(pick(kReadSeed, base + k, plan.n), key(k));
      double t0 = now_us();
      for (long k = 0; k < m; ++k) results[k] = store.read_eq(key(k), &got[k]);
      spent += now_us() - t0;
      for (long k = 0; k < m; ++k) {
        uint8_t found[BENCH_KEY_SIZE];
        bench_card_key(&got[k], found);
        bool good = results[k] == BENCH_OK && std::memcmp(found, key(k), BENCH_KEY_SIZE) == 0;
        // In a full chunk this compares 64 of the 1024 cards byte for byte. The expected card is
        // built in cards[0], which is free here because reads fill only got.
        if (good && k % 16 == 0) {  // the whole card, now and then
          bench_make_card(pick(kReadSeed, base + k, plan.n), &cards[0]);
          good = std::memcmp(&cards[0], &got[k], sizeof(CardRecord)) == 0;
        }
        if (!check(good, store.name, "read_eq", base + k)) return false;
      }
    }
    return finish(PH_READ_EQ, spent, plan.reads);
  }

  bool read_ge() {
    double spent = 0;
    // The digest depends on the order of the answers as well as their content, so two stores must
    // agree lookup by lookup to end with the same value.
    uint64_t digest = 1469598103934665603ULL;
    for (long base = 0; base < plan.reads; base += kChunk) {
      long m = std::min(kChunk, plan.reads - base);
      for (long k = 0; k < m; ++k) bench_random_key(static_cast<uint32_t>(base + k), key(k));
      double t0 = now_us();
      for (long k = 0; k < m; ++k) results[k] = store.read_ge(key(k), &got[k]);
      spent += now_us() - t0;
      for (long k = 0; k < m; ++k) {
        // Zeroed so that a miss adds zero bytes to the digest rather than leftovers; stores
        // therefore have to agree on which lookups miss too.
        uint8_t found[BENCH_KEY_SIZE] = {};
        if (results[k] == BENCH_OK) bench_card_key(&got[k], found);
        // A miss is accepted, since a random key may lie past the last card. Only the lower bound
        // is tested here; whether a nearer card was skipped shows up when digests of two stores
        // are compared.
        bool good = results[k] == BENCH_MISSING ||
                    (results[k] == BENCH_OK && std::memcmp(found, key(k), BENCH_KEY_SIZE) >= 0);
        if (!check(good, store.name, "read_ge", base + k)) return false;
        for (uint8_t b : found) digest = (digest ^ b) * 1099511628211ULL;
      }
    }
    fig.digest[PH_READ_GE] = digest;
    return finish(PH_READ_GE, spent, plan.reads);
  }

  // The walk checks order and count as it goes: a few byte compares a card.
  bool scan() {
    uint8_t last[BENCH_KEY_SIZE] = {}, found[BENCH_KEY_SIZE];
    uint64_t digest = 1469598103934665603ULL;
    long count = 0;
    bool ordered = true;
    double t0 = now_us();
    int rc = store.scan_first(&got[0]);
    while (rc == BENCH_OK) {
      bench_card_key(&got[0], found);
      // Keys must strictly rise, so a duplicate counts as disorder as well. The first card has no
      // predecessor and is exempt.
      if (count > 0 && std::memcmp(last, found, BENCH_KEY_SIZE) >= 0) ordered = false;
      std::memcpy(last, found, BENCH_KEY_SIZE);
      digest = (digest ^ found[0] ^ (uint64_t(found[8]) << 8)) * 1099511628211ULL;
      ++count;
      rc = store.scan_next(&got[0]);
    }
    double spent = now_us() - t0;
    // The walk must end by running out of cards, not by an error, and must have met exactly n of
    // them. That holds only while nothing has been deleted.
    if (!check(rc == BENCH_MISSING && ordered && count == plan.n, store.name, "scan", count))
      return false;
    fig.digest[PH_SCAN] = digest;
    return finish(PH_SCAN, spent, count);
  }

  bool rewrite() {
    double spent = 0;
    for (long base = 0; base < plan.rewrites; base += kChunk) {
      long m = std::min(kChunk, plan.rewrites - base);
      for (long k = 0; k < m; ++k) {
        bench_make_card(pick(kRewriteSeed, base + k, plan.n), &cards[k]);
        bench_touch_card(&cards[k], static_cast<uint32_t>(base + k));
        // The key is taken from the card after it was touched, so the key and the record handed to
        // rewrite belong together.
        bench_card_key(&cards[k], key(k));
      }
      double t0 = now_us();
      for (long k = 0; k < m; ++k) results[k] = store.rewrite(key(k), &cards[k]);
      spent += now_us() - t0;
      for (long k = 0; k < m; ++k)
        if (!check(results[k] == BENCH_OK, store.name, "rewrite", base + k)) return false;
    }
    // The last rewrite is what a read now gives.
    if (plan.rewrites > 0) {
      // Finds the last rewrite in the buffers, which still hold the final chunk: with 2500
      // rewrites, 2499 % 1024 = 451. Only the last one is sure not to have been overwritten by a
      // later pick of the same card.
      long k = (plan.rewrites - 1) % kChunk;
      if (!check(store.read_eq(key(k), &got[0]) == BENCH_OK &&
                     std::memcmp(&got[0], &cards[k], sizeof(CardRecord)) == 0,
                 store.name, "rewrite read back", plan.rewrites - 1))
        return false;
    }
    return finish(PH_REWRITE, spent, plan.rewrites);
  }

  // Deletes the even-numbered cards, in the order they were added.
  bool delete_half() {
    // Caps the deletes at the number of even-numbered cards: n = 5 has three, namely 0, 2 and 4.
    long total = std::min(plan.deletes, (plan.n + 1) / 2);
    double spent = 0;
    for (long base = 0; base < total; base += kChunk) {
      long m = std::min(kChunk, total - base);
      for (long k = 0; k < m; ++k) bench_key_of(static_cast<uint32_t>(2 * (base + k)), key(k));
      double t0 = now_us();
      for (long k = 0; k < m; ++k) results[k] = store.remove(key(k));
      spent += now_us() - t0;
      for (long k = 0; k < m; ++k)
        if (!check(results[k] == BENCH_OK, store.name, "delete", base + k)) return false;
    }
    if (total > 0) {
      // Card 0 is the first one deleted, so it must now be missing. Its key is made again because
      // later chunks have reused the buffer.
      bench_key_of(0, key(0));
      if (!check(store.read_eq(key(0), &got[0]) == BENCH_MISSING, store.name, "deleted card read",
                 0))
        return false;
    }
    return finish(PH_DELETE_HALF, spent, total);
  }

  bool finish(BenchPhase phase, double spent, long ops) {
    fig.ops[phase] = ops;
    // A phase with no operations reports zero instead of dividing by zero.
    fig.us[phase] = ops > 0 ? spent / double(ops) : 0;
    return true;
  }

  // A phase, with the flushes it asked for.
  bool phase(int p) {
    // The counter runs for the life of the process, so a phase takes the difference. It also
    // covers the untimed steps, such as the read back after rewrites.
    long syncs = bench_sync_count();
    bool good = run_phase(p);
    if (fig.ops[p] > 0)
      fig.syncs[p] = static_cast<double>(bench_sync_count() - syncs) / double(fig.ops[p]);
    return good;
  }

  bool run_phase(int p) {
    switch (p) {
      case PH_ADD:
        return add();
      case PH_READ_EQ:
        return read_eq();
      case PH_READ_GE:
        return read_ge();
      case PH_SCAN:
        return scan();
      case PH_REWRITE:
        return rewrite();
      default:
        return delete_half();
    }
  }

  bool run() {
    // Adding runs even when the plan switches it off, because the other phases need the cards. The
    // first failing phase ends the run.
    for (int p = 0; p < PH_COUNT; ++p)
      if ((p == PH_ADD || plan.phases[p]) && !phase(p)) return false;
    return true;
  }
};

bool write_all(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    // A pipe may take fewer bytes than offered, so the rest is sent in further turns.
    ssize_t n = write(fd, p, length);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, size_t length) {
  char* p = static_cast<char*>(data);
  while (length > 0) {
    ssize_t n = read(fd, p, length);
    // End of file before the full length is a failure; this is how the parent notices a child that
    // died without reporting.
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Forks body(fd) with a pipe back to the parent; returns the child's pid and
// the parent's reading end.
template <typename Body>
pid_t spawn(Body body, int* read_end) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // Empties the stdio buffers before the fork; otherwise text still waiting in them would be
  // printed by both processes.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int code = body(fds[1]);
    std::fflush(nullptr);
    // Leaves without running the exit handlers and static destructors inherited from the parent,
    // which is why the output is flushed by hand just before.
    _exit(code);
  }
  // The parent must drop its writing end, or reading from a dead child would wait forever instead
  // of reaching end of file.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  *read_end = fds[0];
  return pid;
}

// Waits for the child; its peak resident size in KiB, or -1 when it failed.
long reap(pid_t pid) {
  int status = 0;
  rusage use{};
  // wait4 reports the usage of this one child, where getrusage for children would mix in those
  // reaped earlier.
  if (wait4(pid, &status, 0, &use) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return use.ru_maxrss;
}

}  // namespace

bool bench_remove_tree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return !ec;
}

std::string bench_shell_word(const std::string& text) {
  std::string word = "'";
  // A single quote cannot appear inside single quotes, so the word is closed, an escaped quote
  // added and the word reopened: it's becomes 'it'\''s'.
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

bool bench_make_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return !ec;
}

namespace {

// Makes a fresh set in plan.dir and runs one phase on it in a child process;
// the child's figures come back through a pipe, its peak memory from wait4.
// The peak is negative when the child failed.
long run_in_child(const BenchStore& store, const BenchPlan& plan, bool (SingleRun::*phase)(),
                  BenchFigures* fig) {
  bench_remove_tree(plan.dir);
  if (!bench_make_dir(plan.dir)) return -1;
  int fd = -1;
  pid_t pid = spawn(
      [&](int out) {
        BenchFigures mine;
        if (store.create(plan.dir.c_str()) != BENCH_OK || store.open(plan.dir.c_str()) != BENCH_OK)
          return 1;
        SingleRun run{store, plan, mine};
        // The member pointer selects the whole run or just the adding phase. Closing must succeed
        // too for the run to count.
        mine.ok = (run.*phase)();
        if (store.close() != BENCH_OK) mine.ok = false;
        // The struct travels as raw bytes, so BenchFigures must keep to plain values and fixed
        // arrays, without pointers or strings. A failed run still sends its figures, then exits
        // with 1.
        return write_all(out, &mine, sizeof mine) && mine.ok ? 0 : 1;
      },
      &fd);
  if (pid < 0) return -1;
  // Read before waiting for the child, so it can never be stuck writing to a full pipe while the
  // parent waits for its exit.
  bool got = read_all(fd, fig, sizeof *fig);
  close(fd);
  long peak = reap(pid);
  if (!got) fig->ok = false;
  return peak;
}

}  // namespace

BenchFigures bench_run_single(const BenchStore& store, const BenchPlan& plan) {
  BenchFigures fig;
  long peak = run_in_child(store, plan, &SingleRun::run, &fig);
  if (peak < 0) fig.ok = false;
  fig.peak_kib = peak;
  bench_remove_tree(plan.dir);
  return fig;
}

bool bench_prefill(const BenchStore& store, const std::string& template_dir, long prefill) {
  BenchPlan plan;
  plan.dir = template_dir;
  plan.n = prefill;
  BenchFigures fig;
  // Runs only the adding phase and leaves the set on disk, as the concurrent runs copy it.
  return run_in_child(store, plan, &SingleRun::add, &fig) >= 0 && fig.ok;
}

namespace {

struct ConcurrentReport {
  bool ok;
  // A reading of the shared clock, not a duration; the parent turns it into one.
  double finished_us;
  long ops;
  long busy;
  long syncs;
};

}  // namespace

BenchConcurrent bench_run_concurrent(const BenchStore& store, const std::string& template_dir,
                                     const std::string& dir, long prefill, int procs,
                                     long ops_each) {
  BenchConcurrent result;
  bench_remove_tree(dir);
  std::error_code ec;
  std::filesystem::copy(template_dir, dir, std::filesystem::copy_options::recursive, ec);
  if (ec) return result;

  // Every child signals on `ready` once its set is open, then waits for the
  // parent to close `go`, so all start their operations together.
  int ready[2], go[2];
  if (pipe(ready) != 0) return result;
  if (pipe(go) != 0) {
    close(ready[0]);
    close(ready[1]);
    return result;
  }
  std::vector<pid_t> pids;
  std::vector<int> outs;
  for (int p = 0; p < procs; ++p) {
    int fd = -1;
    pid_t pid = spawn(
        [&, p](int out) {
          close(ready[0]);
          // A child that kept this writing end open would never see end of file on go, and so
          // would never start.
          close(go[1]);
          // Adds take the even turns and so get the odd one out: five operations are three adds
          // and two reads.
          long adds = (ops_each + 1) / 2, reads = ops_each / 2;
          std::vector<CardRecord> cards(adds), got(1);
          std::vector<uint8_t> keys(reads * BENCH_KEY_SIZE + 1);
          // Gives the processes separate ranges of new cards: with 1000 prefilled and 50 adds,
          // process 2 starts at card 1100. Reads pick only below prefill, so they never depend on
          // another process's adds.
          uint32_t first_new = static_cast<uint32_t>(prefill + p * adds);
          for (long k = 0; k < adds; ++k) bench_make_card(first_new + uint32_t(k), &cards[k]);
          for (long k = 0; k < reads; ++k)
            bench_key_of(pick(kReadSeed + p, k, prefill), &keys[k * BENCH_KEY_SIZE]);
          ConcurrentReport report{false, 0, 0, 0, 0};
          if (store.open(dir.c_str()) != BENCH_OK) return 1;
          char byte = 1;
          if (!write_all(ready[1], &byte, 1)) return 1;
          close(ready[1]);
          if (read(go[0], &byte, 1) < 0) return 1;  // end of file is the start signal
          bool good = true;
          // The fork copied the parent's count, and opening the set may have added to it, so the
          // starting value is subtracted later.
          long busy = 0, syncs = bench_sync_count();
          for (long j = 0; j < ops_each && good; ++j) {
            int rc;
            // A card another process holds is tried again, as a program would.
            do {
              // Turn j uses slot j / 2 of its own buffer, so turns 4 and 5 are add 2 and read 2.
              // The increment in the loop condition counts a retry and is true, so the loop goes
              // on while the card is busy.
              rc = (j % 2 == 0) ? store.add(&cards[j / 2])
                                : store.read_eq(&keys[(j / 2) * BENCH_KEY_SIZE], &got[0]);
            } while (rc == BENCH_BUSY && ++busy);
            good = rc == BENCH_OK;
            if (good && j % 2 == 1) {  // the card of the key asked for
              uint8_t found[BENCH_KEY_SIZE];
              bench_card_key(&got[0], found);
              good = std::memcmp(found, &keys[(j / 2) * BENCH_KEY_SIZE], BENCH_KEY_SIZE) == 0;
            }
            check(good, store.name, j % 2 ? "concurrent read" : "concurrent add", j);
          }
          report.busy = busy;
          // Time and flushes are taken before the close, which therefore counts in neither figure.
          report.finished_us = now_us();
          report.syncs = bench_sync_count() - syncs;
          report.ops = ops_each;
          report.ok = good && store.close() == BENCH_OK;
          return write_all(out, &report, sizeof report) && report.ok ? 0 : 1;
        },
        &fd);
    // Children already started are still released and reaped below, but the size check then marks
    // the run as failed.
    if (pid < 0) break;
    pids.push_back(pid);
    outs.push_back(fd);
  }
  // With the parent's copy closed, a child that dies before signalling leads to end of file here
  // rather than an endless wait.
  close(ready[1]);
  close(go[0]);
  bool all = static_cast<int>(pids.size()) == procs;
  for (size_t k = 0; k < pids.size() && all; ++k) {
    char byte;
    all = read_all(ready[0], &byte, 1);
  }
  // Taken just before the release, so no child's work falls outside the measured time.
  double start = now_us();
  close(go[1]);
  close(ready[0]);

  double end = start;
  long ops = 0, syncs = 0;
  // Goes through all children even after a failure, so that no pipe stays open and no process is
  // left unreaped.
  for (size_t k = 0; k < pids.size(); ++k) {
    ConcurrentReport report{false, 0, 0, 0, 0};
    bool got = read_all(outs[k], &report, sizeof report);
    close(outs[k]);
    long peak = reap(pids[k]);
    if (!got || !report.ok || peak < 0) all = false;
    end = std::max(end, report.finished_us);
    ops += report.ops;
    syncs += report.syncs;
    result.busy += report.busy;
    result.peak_kib = std::max(result.peak_kib, peak);
  }
  result.ok = all;
  result.ops = ops;
  // Elapsed time to the last finisher, shared over all operations: four processes doing 100 each
  // in 20000 µs give 50 µs. It measures throughput, not how long one operation took.
  result.us_per_op = ops > 0 ? (end - start) / double(ops) : 0;
  long adds = procs * ((ops_each + 1) / 2);
  result.syncs_per_add = adds > 0 ? static_cast<double>(syncs) / double(adds) : 0;
  bench_remove_tree(dir);
  return result;
}
