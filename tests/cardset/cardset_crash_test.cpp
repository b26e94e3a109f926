// Power loss: a change is cut off after any of its writes and flushes, and
// any subset of the writes not yet flushed is lost, or one of them is cut off
// at a sector boundary inside it. The set must then hold every card as it was
// before the change, or as the change leaves it, with nothing else lost (a
// rewrite to a new key may leave both versions of its card, each under its
// own key); check may find only what rebuild repairs. A card cut off half
// written is never read: check names it and rebuild recovers it.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include <fcntl.h>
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

// What a power loss takes of the writes pending when it strikes: the lost
// ones, and the ones cut off in part.
struct Loss {
  std::vector<bool> drop;
  std::vector<OsTear> tears;
};

// The writes pending where a run was cut off: how many, where, how long.
constexpr size_t MAX_PENDING = 64;
struct CutRun {
  size_t pending;
  bool fatal;  // the engine stopped the program on a failed write
  int64_t position[MAX_PENDING];
  uint64_t length[MAX_PENDING];
};

// The subsets of n pending writes to lose: all of them while few, else the
// extremes, each one alone, all but each one, and a random sample.
std::vector<Loss> loss_patterns(size_t n, size_t limit, std::mt19937* rng) {
  std::vector<Loss> out;
  if (n < 20 && (size_t(1) << n) <= limit) {
    for (size_t m = 0; m < (size_t(1) << n); ++m) {
      std::vector<bool> drop(n);
      for (size_t i = 0; i < n; ++i) drop[i] = (m >> i) & 1;
      out.push_back({drop, {}});
    }
    return out;
  }
  out.push_back({std::vector<bool>(n, false), {}});
  out.push_back({std::vector<bool>(n, true), {}});
  for (size_t i = 0; i < n; ++i) {
    std::vector<bool> one(n, false), all_but(n, true);
    one[i] = true;
    all_but[i] = false;
    out.push_back({one, {}});
    out.push_back({all_but, {}});
  }
  while (out.size() < limit) {
    std::vector<bool> drop(n);
    for (size_t i = 0; i < n; ++i) drop[i] = (*rng)() & 1;
    out.push_back({drop, {}});
  }
  return out;
}

// Every pending write cut off at each sector boundary it crosses, its head
// kept or its tail, with the other pending writes kept or all lost.
std::vector<Loss> tear_patterns(const CutRun& run) {
  std::vector<Loss> out;
  size_t n = std::min(run.pending, MAX_PENDING);
  for (size_t i = 0; i < n; ++i) {
    int64_t end = run.position[i] + int64_t(run.length[i]);
    for (int64_t at = (run.position[i] / 512 + 1) * 512; at < end; at += 512)
      for (bool keep_head : {true, false})
        for (bool others_lost : {false, true}) {
          std::vector<bool> drop(run.pending, others_lost);
          drop[i] = false;
          out.push_back({drop, {OsTear{i, at, keep_head}}});
        }
  }
  return out;
}

// How a loss reads in messages: a digit per pending write, 1 for lost, and
// each write cut off.
std::string loss_text(const Loss& loss) {
  std::string lost;
  for (bool d : loss.drop) lost += d ? '1' : '0';
  for (const OsTear& t : loss.tears)
    lost += ", write " + std::to_string(t.write) + " cut off at " + std::to_string(t.at) +
            (t.keep_head ? " (its head kept)" : " (its tail kept)");
  return lost;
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

const Loss* cut_loss;
int cut_pipe = -1;

// The end of the child: the power loss (cut_loss), then the report to the
// parent. Also the fatal-stop hook, since a fatal stop after the cut ends the
// program there just as the crash does.
void end_cut(bool fatal) {
  std::vector<OsPendingWrite> pending = os_fault_pending();
  CutRun r{pending.size(), fatal, {}, {}};
  for (size_t i = 0; i < pending.size() && i < MAX_PENDING; ++i) {
    r.position[i] = pending[i].position;
    r.length[i] = pending[i].length;
  }
  if (cut_loss) os_fault_crash(cut_loss->drop, cut_loss->tears);
  _exit(write(cut_pipe, &r, sizeof r) == ssize_t(sizeof r) ? 0 : 2);
}

// The change cut off after `events` in a child process, with the power loss
// (nothing lost when null); false when the child failed.
bool crash_at(const std::string& dir, const ChangeCase& change, const std::string& events,
              const Loss* loss, CutRun* result) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    cut_pipe = fds[1];
    cut_loss = loss;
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

using LossPatterns = std::function<std::vector<Loss>(const CutRun&)>;

// Every cut of every change on the base set, with what the power loss takes
// chosen by patterns; the failures, one example for each kind of problem.
void crash_on_base(const std::vector<ChangeCase>& cases, bool strict,
                   const LossPatterns& patterns) {
  // The power loss is simulated: the flushes need no disk.
  TempDir tmp("orvane-test", TempPlace::memory);
  std::string base = tmp.path + "/base";
  make_base_set(base);
  long points = 0, trials = 0, fatal_stops = 0;
  std::map<std::string, std::string> failures;  // problem -> first trial showing it
  std::set<std::string> findings;               // kinds of problem check found
  for (const ChangeCase& change : cases) {
    std::string events = clean_trace(base, change);
    // A change through the extended card is a run of record operations,
    // each of which the other cases cut everywhere: outside the long run
    // it is cut between them (after each flush).
    bool between_only = std::islower(change.kind) && !stress_mode();
    // Where each batch's commit ends in the run of a batch change.
    std::vector<size_t> commits;
    for (int b = 1; change.kind == 'B' && b <= change.new_number; ++b) {
      ChangeCase first = change;
      first.new_number = uint16_t(b);
      commits.push_back(b == change.new_number ? events.size() : clean_trace(base, first).size());
    }
    for (size_t cut = 0; cut <= events.size(); ++cut) {
      if (between_only && cut > 0 && cut < events.size() && events[cut - 1] != 'S') continue;
      int batches_done = int(
          std::count_if(commits.begin(), commits.end(), [&](size_t end) { return end <= cut; }));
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
      for (const Loss& loss : patterns(first)) {
        copy_set(base, dir);
        CutRun run;
        std::string lost = loss_text(loss);
        if (!crash_at(dir, change, prefix, &loss, &run) || run.pending != first.pending) {
          failures.emplace("the cut run fails", where + ", losing " + lost);
          continue;
        }
        ++trials;
        bool acknowledged = cut == events.size();
        std::string p = take_findings(
            in_child([&] { return judge_set(dir, change, acknowledged, strict, batches_done); }),
            &findings);
        if (p.empty()) continue;
        failures.emplace(p.substr(0, p.find(':')), where + ", losing " + lost + ":\n" + p);
      }
    }
    std::printf("%-18s clean run %s\n", change.name, events.c_str());
  }
  std::printf(
      "power loss on %d cards%s: %ld crash points (%ld ending in a fatal stop), %ld crash "
      "trials\n",
      base_card_count, base_freed_number ? (", one freed") : "", points, fatal_stops, trials);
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
  std::mt19937 rng(97);
  for (int cards : sizes) {
    base_card_count = cards;
    // A split through several levels leaves a dozen writes pending: a
    // sample of their subsets, not all of them.
    size_t limit = !stress_mode() ? 8 : cards == BASE_CARDS ? 512 : 64;
    crash_on_base(change_cases, strict,
                  [&](const CutRun& run) { return loss_patterns(run.pending, limit, &rng); });
  }
  base_card_count = BASE_CARDS;
}

// After any crash, rebuild gives the set as it was before the change or as
// the change leaves it; an acknowledged change is always there.
TEST(PowerLoss, RebuildGivesBeforeOrAfter) { crash_every_way(false); }

// The same without the repair: every card readable by its key and in key
// order, no fatal stop.
TEST(PowerLoss, NothingAcknowledgedIsLostBeforeRepair) { crash_every_way(true); }

// A power loss anywhere in a run of batches: each batch committed before it
// is whole in the set, read before any repair and after rebuild; of the one
// cut off, any card may be there, each whole, and rebuild takes out the
// others' records.
TEST(PowerLoss, EveryBatchCommittedBeforeIsWhole) {
  std::mt19937 rng(26);
  crash_on_base(batch_cases, true, [&](const CutRun& run) {
    return loss_patterns(run.pending, stress_mode() ? 512 : 8, &rng);
  });
}

// Records are 342 bytes at 342 * k: the slots of cards 20 and 40 (k = 2, 4)
// and the next slot at the end (k = 31) cross a sector boundary, at record
// bytes 340, 168 and 150. A base with card 20 or 40 deleted gives an add and
// a move a freed slot that crosses one.
struct TornBase {
  uint16_t freed;
  std::vector<ChangeCase> cases;
};
const TornBase torn_bases[] = {
    {0,
     {{"add", 'A', 15, 0},
      {"rewrite in place at 2", 'R', 20, 20},
      {"rewrite in place at 4", 'R', 40, 40},
      {"rewrite, new key", 'R', 50, 255}}},
    {20, {{"add into freed 2", 'A', 15, 0}, {"rewrite into freed 2", 'R', 50, 255}}},
    {40, {{"add into freed 4", 'A', 15, 0}}},
};

// Each write not yet on disk cut off at each sector boundary: every card
// reads as one of its versions or is refused, check names every mixed card,
// and rebuild takes it out into the recovery file.
TEST(PowerLoss, AWriteCutOffAtASectorBoundaryLeavesNoMixedCard) {
  for (const TornBase& b : torn_bases) {
    base_freed_number = b.freed;
    crash_on_base(b.cases, true, tear_patterns);
  }
  base_freed_number = 0;
}

// A program that keeps no checks (it knows the record layout and nothing
// more) writes card 40 whole at its slot: after a rewrite of that card, and
// after a power loss that left the rewrite's checks on disk with the old or
// the new version whole. Its card reads as it wrote it, and check is clean.
TEST(PowerLoss, ACardWrittenWholeWithoutChecksIsNoTornOne) {
  const ChangeCase rewrite{"rewrite in place at 4", 'R', 40, 40};
  const int64_t slot = 4 * int64_t(sizeof(CardRecord));
  CardRecord old_card = test_card(0, 40, 4), new_card = changed_card(40);
  CardRecord new_company = old_card, new_notes = old_card, part_undone = new_card;
  std::memcpy(new_company.company, "Other company      ", 19);  // before the boundary
  std::memcpy(new_notes.notes_2, "other notes        ", 19);    // after it
  // The new version's first sector with the old one's second: what a torn
  // write leaves, and what a program may write once the rewrite is done.
  std::memcpy(reinterpret_cast<char*>(&part_undone) + 168, reinterpret_cast<char*>(&old_card) + 168,
              sizeof(CardRecord) - 168);
  TempDir tmp;
  std::string base = tmp.path + "/base", dir = tmp.path + "/t";
  make_base_set(base);
  std::string all = clean_trace(base, rewrite);
  struct Version {
    const char* name;
    const CardRecord* card;
  };
  const Version company{"another company", &new_company}, notes{"other notes", &new_notes},
      undone{"the rewrite's second sector undone", &part_undone};
  struct State {
    const char* name;
    std::string events;  // of the rewrite before the power loss
    std::vector<Version> versions;
  } states[] = {
      {"after the rewrite", all, {company, notes, undone}},
      {"its checks on disk, the old card", "WS", {company, notes}},
      {"its checks on disk, the new card", "WSW", {company, notes}},
  };
  for (const State& s : states) {
    for (const Version& v : s.versions) {
      SCOPED_TRACE(std::string(s.name) + ", " + v.name);
      const CardRecord* version = v.card;
      copy_set(base, dir);
      CutRun run;
      Loss nothing{};
      ASSERT_TRUE(crash_at(dir, rewrite, s.events, &nothing, &run));
      int fd = ::open((dir + "/CARDS.DAT").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, version, sizeof *version, slot), ssize_t(sizeof *version));
      close(fd);
      CardMap cards;
      std::string error;
      ASSERT_TRUE(read_keys(dir, {card_key_of(old_card)}, &cards, &error)) << error;
      EXPECT_EQ(cards[card_key_of(old_card)],
                std::string(reinterpret_cast<const char*>(version), sizeof *version));
      CheckResult c = check_set(dir);
      EXPECT_EQ(c.status, 0) << c.output;
    }
  }
}

}  // namespace
