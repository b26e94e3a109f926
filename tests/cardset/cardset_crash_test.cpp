// Power loss: a change is cut off after any of its writes and flushes, and
// any subset of the writes not yet flushed is lost. The set must then hold
// every card as it was before the change, or as the change leaves it, with
// nothing else lost (a rewrite to a new key may leave both versions of its
// card, each under its own key); check may find only what rebuild repairs.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <random>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine.h"
#include "isam.h"
#include "os.h"
#include "cs_transfer.h"
#include "set_fixture.h"

namespace {

// Records the order of writes ('W') and flushes ('S') of the table below it.
std::string trace;
const OsFileOps* traced;
long trace_write(int fd, int64_t position, const void* buffer, size_t length) {
  trace += 'W';
  if (std::getenv("CRASH_TRACE"))
    std::printf("  write fd %d at %lld, %zu bytes\n", fd, (long long)position, length);
  return traced->write(fd, position, buffer, length);
}
int trace_sync(int fd) {
  trace += 'S';
  return traced->sync(fd);
}
OsFileOps trace_ops;

void trace_install() {
  traced = os_file_ops;
  trace_ops = *traced;
  trace_ops.write = trace_write;
  trace_ops.sync = trace_sync;
  os_file_ops = &trace_ops;
  trace.clear();
}

// The writes and flushes of the change when nothing goes wrong.
std::string clean_trace(const std::string& base, const ChangeCase& change) {
  TempDir tmp;
  copy_set(base, tmp.path);
  EXPECT_EQ(isam_open((tmp.path + "/ORVANE.DDL").c_str()), 0);
  CardRecord current;
  EXPECT_EQ(prepare_change(change, &current), 0);
  trace_install();
  EXPECT_EQ(run_change(change), 0);
  os_file_ops = &os_posix_ops;
  EXPECT_EQ(isam_close(), 0);
  return trace;
}

// The subsets of n pending writes to lose: all of them while few, else the
// extremes, each one alone, all but each one, and a random sample.
std::vector<std::vector<bool>> loss_patterns(size_t n, size_t limit, std::mt19937* rng) {
  std::vector<std::vector<bool>> out;
  if (n < 20 && (size_t(1) << n) <= limit) {
    for (size_t m = 0; m < (size_t(1) << n); ++m) {
      std::vector<bool> drop(n);
      for (size_t i = 0; i < n; ++i) drop[i] = (m >> i) & 1;
      out.push_back(drop);
    }
    return out;
  }
  out.push_back(std::vector<bool>(n, false));
  out.push_back(std::vector<bool>(n, true));
  for (size_t i = 0; i < n; ++i) {
    std::vector<bool> one(n, false), all_but(n, true);
    one[i] = true;
    all_but[i] = false;
    out.push_back(one);
    out.push_back(all_but);
  }
  while (out.size() < limit) {
    std::vector<bool> drop(n);
    for (size_t i = 0; i < n; ++i) drop[i] = (*rng)() & 1;
    out.push_back(drop);
  }
  return out;
}

// Cuts the change off after `events` writes and flushes of its clean run;
// false when the set cannot be opened or the card to change read.
bool run_until(const std::string& dir, const ChangeCase& change, const std::string& events,
               CardRecord* current) {
  os_fault_install();
  if (isam_open((dir + "/ORVANE.DDL").c_str()) != 0 || prepare_change(change, current) != 0)
    return false;
  int writes = int(std::count(events.begin(), events.end(), 'W'));
  int syncs = int(std::count(events.begin(), events.end(), 'S'));
  os_fault_fail_write(writes + 1, EIO, true);
  os_fault_fail_sync(syncs + 1, EIO, true);
  run_change(change);
  return true;
}

// What a cut run reports from its child: the writes pending at the end and
// whether the engine stopped the program on a failed write.
struct CutRun {
  size_t pending;
  bool fatal;
};
const std::vector<bool>* cut_drop;
int cut_pipe = -1;

// The end of the child: the power loss (the writes cut_drop names are lost),
// then the report to the parent. Also the fatal-stop hook, since a fatal stop
// after the cut ends the program there just as the crash does.
void end_cut(bool fatal) {
  CutRun r{os_fault_pending().size(), fatal};
  if (cut_drop) os_fault_crash(*cut_drop);
  _exit(write(cut_pipe, &r, sizeof r) == ssize_t(sizeof r) ? 0 : 2);
}

// The change cut off after `events` in a child process, losing the pending
// writes that drop names (none when null); false when the child failed.
bool crash_at(const std::string& dir, const ChangeCase& change, const std::string& events,
              const std::vector<bool>* drop, CutRun* result) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    cut_pipe = fds[1];
    cut_drop = drop;
    isam_fatal_hook = [] { end_cut(true); };
    CardRecord current;
    if (!run_until(dir, change, events, &current)) _exit(1);
    end_cut(false);
  }
  close(fds[1]);
  ssize_t got = read(fds[0], result, sizeof *result);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got == ssize_t(sizeof *result) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every cut of every change on the base set, with the lost writes chosen by
// loss_patterns; the failures, one example for each kind of problem.
void crash_on_base(bool strict, size_t limit) {
  // The power loss is simulated: the flushes need no disk.
  TempDir tmp("orvane-test", TempPlace::memory);
  std::string base = tmp.path + "/base";
  make_base_set(base);
  std::mt19937 rng(97);
  long points = 0, trials = 0, fatal_stops = 0;
  std::map<std::string, std::string> failures;  // problem -> first trial showing it
  std::set<std::string> findings;               // kinds of problem check found
  for (const ChangeCase& change : change_cases) {
    std::string events = clean_trace(base, change);
    // A change through the extended card is a run of record operations,
    // each of which the other cases cut everywhere: outside the long run
    // it is cut between them (after each flush).
    bool between_only = std::islower(change.kind) && !stress_mode();
    for (size_t cut = 0; cut <= events.size(); ++cut) {
      if (between_only && cut > 0 && cut < events.size() && events[cut - 1] != 'S') continue;
      std::string prefix = events.substr(0, cut);
      std::string where = std::string(change.name) + ", cut after " + prefix;
      std::string dir = tmp.path + "/t";
      copy_set(base, dir);
      CutRun first;
      if (!crash_at(dir, change, prefix, nullptr, &first)) {
        failures.emplace("the cut run fails", where);
        continue;
      }
      ++points;
      fatal_stops += first.fatal;
      for (const std::vector<bool>& drop : loss_patterns(first.pending, limit, &rng)) {
        copy_set(base, dir);
        CutRun run;
        std::string lost;
        for (bool d : drop) lost += d ? '1' : '0';
        if (!crash_at(dir, change, prefix, &drop, &run) || run.pending != first.pending) {
          failures.emplace("the cut run fails", where + ", losing " + lost);
          continue;
        }
        ++trials;
        bool acknowledged = cut == events.size();
        std::string p = take_findings(
            in_child([&] { return judge_set(dir, change, acknowledged, strict); }), &findings);
        if (p.empty()) continue;
        failures.emplace(p.substr(0, p.find(':')), where + ", losing " + lost + ":\n" + p);
      }
    }
    std::printf("%-18s clean run %s\n", change.name, events.c_str());
  }
  std::printf(
      "power loss on %d cards: %ld crash points (%ld ending in a fatal stop), %ld crash trials\n",
      base_card_count, points, fatal_stops, trials);
  for (const std::string& k : findings) std::printf("  check after a crash: %s\n", k.c_str());
  for (auto& [kind, example] : failures) ADD_FAILURE() << example;
}

// Two more base set sizes for the long run: the one whose adds split nodes on
// the most levels (the most index writes after the record's flush), and one
// where an add grows the data file (more writes before that flush).
std::vector<int> deep_split_sizes() {
  int split_size = 0, grow_size = 0;
  size_t most_index_writes = 0;
  for (int cards = 31; cards <= 420; cards += 7) {
    base_card_count = cards;
    TempDir tmp;
    make_base_set(tmp.path);
    for (const ChangeCase& change : change_cases) {
      if (change.kind != 'A') continue;
      std::string events = clean_trace(tmp.path, change);
      size_t first_flush = events.find('S');
      size_t index_writes =
          size_t(std::count(events.begin() + long(first_flush), events.end(), 'W'));
      if (index_writes > most_index_writes) most_index_writes = index_writes, split_size = cards;
      if (first_flush > 2 && grow_size == 0) grow_size = cards;
    }
  }
  std::printf(
      "long run: %d cards (an add makes %zu index writes), %d cards (an add grows the data file)\n",
      split_size, most_index_writes, grow_size);
  std::vector<int> sizes;
  for (int cards : {split_size, grow_size})
    if (cards != 0) sizes.push_back(cards);
  return sizes;
}

// Every pattern of lost writes is tried wherever a cut leaves few; the long
// run adds deeper splits and the growth of the data file.
void crash_every_way(bool strict) {
  std::vector<int> sizes{BASE_CARDS};
  if (stress_mode())
    for (int cards : deep_split_sizes()) sizes.push_back(cards);
  for (int cards : sizes) {
    base_card_count = cards;
    // A split through several levels leaves a dozen writes pending: a
    // sample of their subsets, not all of them.
    crash_on_base(strict, !stress_mode() ? 8 : cards == BASE_CARDS ? 512 : 64);
  }
  base_card_count = BASE_CARDS;
}

// After any crash, rebuild gives the set as it was before the change or as
// the change leaves it; an acknowledged change is always there.
TEST(PowerLoss, RebuildGivesBeforeOrAfter) { crash_every_way(false); }

// The same without the repair: every card readable by its key and in key
// order, no fatal stop.
TEST(PowerLoss, NothingAcknowledgedIsLostBeforeRepair) { crash_every_way(true); }

}  // namespace
