// `make bench`: our engine against SQLite and the other peers on the same
// cards, durable on the real disk and on tmpfs, at several sizes, with
// concurrent processes, per node size, and the card program's cost per key.
// Sizes come from the environment (see run_bench.sh).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_bulk.h"
#include "bench_cardprog.h"
#include "bench_report.h"
#include "bench_run.h"

namespace {

// Settings start from these defaults. main lays the command-line paths over them, then the BENCH_
// variables, then the BENCH_MAX_N cap, and the groups get the result as const, so a later group
// sees the same sizes as an earlier one.
struct Config {
  std::string cardset = "cardset";
  std::string disk_dir, shm_dir, csv, peers_csv;
  std::string share_dir;  // a folder on a network share; empty: no share rows
  std::vector<long> cpu_n = {10000, 100000, 1000000};
  std::vector<long> durable_n = {10000, 100000};
  long durable_ops = 0;  // cap on reads, rewrites and deletes of a durable run; 0 = none
  std::vector<long> procs = {1, 2, 4, 8};
  long conc_ops = 2000;
  long conc_prefill = 10000;
  std::vector<long> node_sizes;  // empty: the ones cardset can make
  long node_n_cpu = 100000;
  long node_n_durable = 10000;
  long cardprog_n = 10000;
  long bulk_n = 100000;        // cards of the whole-set rows on the disk
  long share_n = 10000;        // ... on the share
  long share_import_n = 1000;  // cards the share's import row adds
  // BENCH_GROUPS replaces this whole string rather than adding to it. The words pick the groups;
  // their order has no effect, since main tests for the groups in a fixed order.
  std::string groups = "durable cpu concurrency node_size card_program bulk bulk_share";
  std::string stores =
      "ours sqlite sqlite_wal sqlite_keyed bdb lmdb lmdb_scan_txn ours_export_scan";
  long repeat = 3;  // runs of each measurement, in turn between the stores; the fastest counts
};

// Reading stops at the first word that is not a number: "100 200 x 300" gives 100 and 200, and an
// empty text gives an empty list.
std::vector<long> numbers(const char* text) {
  std::vector<long> out;
  std::istringstream in(text);
  long v;
  while (in >> v) out.push_back(v);
  return out;
}

// An unset variable leaves the default. One that is set but holds no number empties the list, so a
// size list then yields no rows.
void env_list(const char* name, std::vector<long>* into) {
  if (const char* v = std::getenv(name)) *into = numbers(v);
}

// atol turns text without a leading number into 0, so a set variable always overwrites the
// default.
void env_number(const char* name, long* into) {
  if (const char* v = std::getenv(name)) *into = std::atol(v);
}

// Sizes above max_n become max_n (once), so a quick run still has every group.
void cap(std::vector<long>* sizes, long max_n) {
  // With max_n = 50000 the sizes 10000, 100000, 1000000 become 10000, 50000: the two large ones
  // fall together and the second is dropped.
  std::vector<long> kept;
  for (long n : *sizes) {
    long m = std::min(n, max_n);
    if (std::find(kept.begin(), kept.end(), m) == kept.end()) kept.push_back(m);
  }
  *sizes = kept;
}

// Whether a list of words separated by blanks holds the word.
bool listed(const std::string& list, const char* word) {
  // Whole words are compared, not substrings: a list with just "sqlite_wal" does not select
  // "sqlite", nor does "bulk_share" select "bulk".
  std::istringstream in(list);
  std::string w;
  while (in >> w)
    if (w == word) return true;
  return false;
}

bool wanted(const Config& c, const char* group) { return listed(c.groups, group); }

// Every store the bench knows, ours first: the others are compared with it.
// The last differs from the one before it in its scan alone, so it runs no
// other phase and takes no part in the concurrency groups.
struct Contender {
  // Null in the table below marks a slot that main fills with one of the engine's stores.
  const BenchStore* store;
  // Limits the store to the scan phase; for a null slot it also tells main which engine store
  // belongs there.
  bool scan_only;
};

const Contender kContenders[] = {
    {nullptr, false},  // ours, set in main (null when not built)
    {&bench_sqlite_store, false},
    {&bench_sqlite_wal_store, false},
    {&bench_sqlite_keyed_store, false},
    {&bench_bdb_store, false},
    {&bench_lmdb_store, false},
    {&bench_lmdb_scan_txn_store, true},
    {nullptr, true},  // ours with the export scan, set in main
};

// Filled once in main before the groups run. The figures of a single-process group are kept in a
// vector with the same indexes, so the list must not change while a group runs.
std::vector<Contender> chosen;  // those BENCH_STORES names, in the order above
// Null when the engine is not built or BENCH_STORES leaves it out; its column then shows
// BENCH_NONE.
const BenchStore* ours_store = nullptr;
const BenchStore* sqlite_store = nullptr;

// A null store gives -1 even while the list has entries, so callers can pass ours_store or
// sqlite_store without testing them first.
int index_of(const BenchStore* store) {
  for (size_t k = 0; k < chosen.size(); ++k)
    if (store && chosen[k].store == store) return static_cast<int>(k);
  return -1;
}

// A phase that was switched off has no operations and shows as missing, not as a time of zero.
double us_or_none(const BenchFigures& f, int phase) {
  return f.ok && f.ops[phase] > 0 ? f.us[phase] : BENCH_NONE;
}

// A null store is passed over without a message and gives default figures. A failed run is
// reported and still returned, so that keep_best can mark the whole measurement as failed.
BenchFigures run_or_skip(const BenchStore* store, BenchPlan plan) {
  BenchFigures fig;
  if (!store) return fig;
  fig = bench_run_single(*store, plan);
  if (!fig.ok)
    std::fprintf(stderr, "bench: %s failed at n = %ld in %s\n", store->name, plan.n,
                 plan.dir.c_str());
  return fig;
}

// The first run is taken as it is, and any failed run fails the
// measurement; true when a good run is left to merge into a good best.
template <typename Figures>
bool to_merge(Figures* best, const Figures& run, bool first) {
  // Failure sticks. With the runs good, failed, good, the second replaces the best, and the third
  // finds best->ok false and is not merged.
  if (first || !run.ok) {
    // Once the best is a failed run, further failed runs leave it as it is.
    if (first || best->ok) *best = run;
    return false;
  }
  return best->ok;
}

// Folds one more run into the figures so far: the fastest time of each
// phase, the largest peak.
void keep_best(BenchFigures* best, const BenchFigures& run, bool first) {
  if (!to_merge(best, run, first)) return;
  // The minimum is taken phase by phase, so the figures can mix runs: adds of 5 and 7 us with
  // scans of 9 and 8 us give 5 and 8. The operation counts, digests and flush counts stay those of
  // the first run.
  for (int p = 0; p < PH_COUNT; ++p) best->us[p] = std::min(best->us[p], run.us[p]);
  best->peak_kib = std::max(best->peak_kib, run.peak_kib);
}

// Every store must have found the same cards as the first one.
void compare_answers(const std::vector<BenchFigures>& fig, long n) {
  // The loop starts at 1 because entry 0 is the reference; with no or one store chosen there is
  // nothing to compare. A difference is printed as a warning and does not stop the bench.
  for (size_t s = 1; s < chosen.size(); ++s) {
    // If the reference itself failed, this skips every store.
    if (!fig[0].ok || !fig[s].ok) continue;
    // Both sides must have run the phase: a scan-only store has no read_ge answers to hold against
    // the others.
    for (int p : {PH_READ_GE, PH_SCAN})
      if (fig[0].ops[p] > 0 && fig[s].ops[p] > 0 && fig[0].digest[p] != fig[s].digest[p])
        std::fprintf(stderr, "bench: at n = %ld %s and %s answered %s differently\n", n,
                     chosen[0].store->name, chosen[s].store->name, bench_phase_names[p]);
  }
}

BenchFigures none_figures() { return BenchFigures(); }

double peak_or_none(const BenchFigures& f) { return f.ok ? double(f.peak_kib) : BENCH_NONE; }

double syncs_or_none(const BenchFigures& f, int phase) {
  return f.ok && f.ops[phase] > 0 ? f.syncs[phase] : BENCH_NONE;
}

// The peers' rows of a single-process group: each phase a peer ran, its peak
// memory and, where asked, its flushes per change.
void peer_rows(const char* group, long n, const std::vector<BenchFigures>& fig, bool with_syncs) {
  // Is -1 when our engine is not among the chosen; then no store is skipped below and our side of
  // each row is BENCH_NONE.
  int o = index_of(ours_store);
  // The conditional yields a temporary copy in either case, and binding it to a const reference
  // keeps it alive to the end of the function.
  const BenchFigures& ours = o >= 0 ? fig[o] : none_figures();
  for (size_t s = 0; s < chosen.size(); ++s) {
    if (static_cast<int>(s) == o) continue;
    const char* peer = chosen[s].store->name;
    for (int p = 0; p < PH_COUNT; ++p)
      if (!chosen[s].scan_only || p == PH_SCAN)
        bench_report_peer(group, bench_phase_names[p], n, 1, us_or_none(ours, p), peer,
                          us_or_none(fig[s], p));
    // The peak of a run that did the scan alone is not comparable with runs of the full sequence,
    // so such a store gets neither a memory nor a flush row.
    if (chosen[s].scan_only) continue;
    bench_report_peer("memory", std::string("peak_kib_") + group, n, 1, peak_or_none(ours), peer,
                      peak_or_none(fig[s]));
    if (with_syncs)
      for (int p : {PH_ADD, PH_REWRITE, PH_DELETE_HALF})
        bench_report_peer("fsyncs", bench_phase_names[p], n, 1, syncs_or_none(ours, p), peer,
                          syncs_or_none(fig[s], p));
  }
}

// Measures each size in turn: builds one plan, runs it on every chosen store, merges the repeats,
// then reports ours against SQLite and against each peer. The tables are printed after the last
// size, so that they cover them all.
void single_group(const Config& c, const char* group, const std::string& base,
                  const std::vector<long>& sizes, long ops_cap, bool with_syncs,
                  const std::string& heading) {
  for (long n : sizes) {
    BenchPlan plan;
    plan.n = n;
    plan.reads = plan.rewrites = n;
    // Half of the cards, rounded up: 3 of 5.
    plan.deletes = (n + 1) / 2;
    // The cap leaves n alone, so the store still grows to its full size. With n = 100000 and a cap
    // of 1000 there are 1000 reads, 1000 rewrites and 1000 deletes on a set planned for 100000
    // cards.
    if (ops_cap > 0) {
      plan.reads = std::min(plan.reads, ops_cap);
      plan.rewrites = std::min(plan.rewrites, ops_cap);
      plan.deletes = std::min(plan.deletes, ops_cap);
    }
    // BENCH_PHASES switches off each phase it does not name; when it is unset the plan keeps its
    // default phases.
    if (const char* only = std::getenv("BENCH_PHASES"))
      for (int p = 0; p < PH_COUNT; ++p) plan.phases[p] = listed(only, bench_phase_names[p]);
    // Repeats take turns between the stores, so a slow spell of the
    // machine falls on all of them.
    std::vector<BenchFigures> fig(chosen.size());
    for (long r = 0; r < c.repeat; ++r)
      for (size_t s = 0; s < chosen.size(); ++s) {
        // A copy for each store, so that trimming the phases for a scan-only store does not carry
        // over to the next one.
        BenchPlan mine = plan;
        // The scan stays off here too if BENCH_PHASES left it out.
        if (chosen[s].scan_only)
          for (int p = 0; p < PH_COUNT; ++p) mine.phases[p] = plan.phases[p] && p == PH_SCAN;
        // Store, group and size make the directory name, such as sqlite-cpu-10000, so stores do
        // not share a directory; repeats of one measurement use the same one.
        mine.dir = base + "/" + chosen[s].store->name + "-" + group + "-" + std::to_string(n);
        keep_best(&fig[s], run_or_skip(chosen[s].store, mine), r == 0);
      }
    compare_answers(fig, n);
    int o = index_of(ours_store), q = index_of(sqlite_store);
    const BenchFigures& ours = o >= 0 ? fig[o] : none_figures();
    const BenchFigures& sqlite = q >= 0 ? fig[q] : none_figures();
    for (int p = 0; p < PH_COUNT; ++p)
      bench_report_row(group, bench_phase_names[p], n, 1, us_or_none(ours, p),
                       us_or_none(sqlite, p));
    bench_report_row("memory", std::string("peak_kib_") + group, n, 1, peak_or_none(ours),
                     peak_or_none(sqlite));
    peer_rows(group, n, fig, with_syncs);
    // Written after each size, not just at the end. The result is ignored here because main writes
    // both files again and checks that write.
    bench_report_csv(c.csv);
    bench_report_peers_csv(c.peers_csv);
  }
  bench_report_table(group, heading);
  bench_report_peer_table(group,
                          std::string("Peers: ") + heading + " (us per operation, peer / ours)");
}

// The concurrency runs' stores: all but those that differ in their scan alone.
std::vector<const BenchStore*> concurrent_stores() {
  // Positions in this list can differ from those in chosen, so index_of must not be used on it;
  // concurrency_group has its own find.
  std::vector<const BenchStore*> out;
  for (const Contender& k : chosen)
    if (!k.scan_only) out.push_back(k.store);
  return out;
}

// Folds one more run into the best so far: the fastest, the largest peak.
void keep_best_concurrent(BenchConcurrent* best, const BenchConcurrent& run, bool first) {
  if (!to_merge(best, run, first)) return;
  // Taken before the next line may overwrite the best. A run of 12 us and 900 KiB followed by one
  // of 10 us and 800 KiB ends as 10 us and 900 KiB.
  long peak = std::max(best->peak_kib, run.peak_kib);
  // The whole run is replaced, so flushes per add and busy counts belong to the fastest run,
  // unlike in keep_best.
  if (run.us_per_op < best->us_per_op) *best = run;
  best->peak_kib = peak;
}

// Fills one template set per store, then runs each process count against it in turn between the
// stores, and reports from the merged runs. The templates must stay until the last run has
// finished.
void concurrency_group(const Config& c, const char* group, const std::string& base, bool with_syncs,
                       const std::string& heading) {
  std::vector<const BenchStore*> stores = concurrent_stores();
  size_t procs = c.procs.size();
  std::vector<bool> filled(stores.size());
  std::vector<std::vector<BenchConcurrent>> runs(stores.size(),
                                                 std::vector<BenchConcurrent>(procs));
  auto tmpl = [&](size_t s) { return base + "/" + stores[s]->name + "-" + group + "-template"; };
  for (size_t s = 0; s < stores.size(); ++s) {
    filled[s] = bench_prefill(*stores[s], tmpl(s), c.conc_prefill);
    if (!filled[s])
      std::fprintf(stderr, "bench: %s could not fill %s\n", stores[s]->name, tmpl(s).c_str());
  }
  for (long r = 0; r < c.repeat; ++r)
    for (size_t k = 0; k < procs; ++k)
      for (size_t s = 0; s < stores.size(); ++s) {
        // A store without its template is not run; its entries keep their default figures.
        if (!filled[s]) continue;
        long p = c.procs[k];
        BenchConcurrent run =
            bench_run_concurrent(*stores[s], tmpl(s), base + "/" + stores[s]->name + "-" + group,
                                 c.conc_prefill, static_cast<int>(p), c.conc_ops);
        if (!run.ok)
          std::fprintf(stderr, "bench: %s failed with %ld processes\n", stores[s]->name, p);
        keep_best_concurrent(&runs[s][k], run, r == 0);
      }
  for (size_t s = 0; s < stores.size(); ++s) bench_remove_tree(tmpl(s));

  // These helpers take -1 for a store that is not in the list and give BENCH_NONE, as they do for
  // a failed run.
  auto us = [&](int s, size_t k) {
    return s >= 0 && runs[s][k].ok ? runs[s][k].us_per_op : BENCH_NONE;
  };
  auto syncs = [&](int s, size_t k) {
    return s >= 0 && runs[s][k].ok ? runs[s][k].syncs_per_add : BENCH_NONE;
  };
  auto peak = [&](int s) {
    // Works as a starting value because BENCH_NONE has to be below a real peak; otherwise max
    // would keep it.
    double most = BENCH_NONE;
    for (size_t k = 0; s >= 0 && k < procs; ++k)
      if (runs[s][k].ok) most = std::max(most, static_cast<double>(runs[s][k].peak_kib));
    return most;
  };
  auto find = [&](const BenchStore* store) {
    for (size_t s = 0; s < stores.size(); ++s)
      if (store && stores[s] == store) return static_cast<int>(s);
    return -1;
  };
  int o = find(ours_store), q = find(sqlite_store);
  // The memory row is labelled with the last count of the list, 8 for the default 1 2 4 8, while
  // its value is the largest peak over the counts.
  int most_procs = c.procs.empty() ? 0 : static_cast<int>(c.procs.back());
  for (size_t k = 0; k < procs; ++k)
    bench_report_row(group, "add+read_eq", c.conc_prefill, static_cast<int>(c.procs[k]), us(o, k),
                     us(q, k));
  bench_report_row("memory", std::string("peak_kib_") + group, c.conc_prefill, most_procs, peak(o),
                   peak(q));
  for (size_t s = 0; s < stores.size(); ++s) {
    if (static_cast<int>(s) == o) continue;
    for (size_t k = 0; k < procs; ++k)
      bench_report_peer(group, "add+read_eq", c.conc_prefill, static_cast<int>(c.procs[k]),
                        us(o, k), stores[s]->name, us(static_cast<int>(s), k));
    bench_report_peer("memory", std::string("peak_kib_") + group, c.conc_prefill, most_procs,
                      peak(o), stores[s]->name, peak(static_cast<int>(s)));
    if (with_syncs)
      for (size_t k = 0; k < procs; ++k)
        bench_report_peer("fsyncs", "concurrent_add", c.conc_prefill, static_cast<int>(c.procs[k]),
                          syncs(o, k), stores[s]->name, syncs(static_cast<int>(s), k));
  }
  bench_report_csv(c.csv);
  bench_report_peers_csv(c.peers_csv);
  bench_report_table(group, heading);
  bench_report_peer_table(group, "Peers: " + heading);
  for (size_t s = 0; s < stores.size(); ++s)
    for (size_t k = 0; k < procs; ++k)
      if (runs[s][k].busy > 0)
        std::printf("  (%s, %ld processes: %ld reads tried again, the card was locked)\n",
                    stores[s]->name, c.procs[k], runs[s][k].busy);
}

// Reads the node size of index 1 from the set that `cardset init` makes: the
// parameter file names the index file, whose header holds node_size at 2.
long chosen_node_size(const Config& c, const std::string& base) {
  std::string dir = base + "/init-probe";
  // Cleared first so that init does not meet a set left by an earlier run.
  bench_remove_tree(dir);
  std::string line = bench_shell_word(c.cardset) + " init " + bench_shell_word(dir) + " >/dev/null";
  // With 0 no size in node_size_group matches, so no row gets the star.
  if (std::system(line.c_str()) != 0) return 0;
  std::ifstream ddl(dir + "/" + CARD_PARAM_FILE);
  std::vector<std::string> t;
  std::string w;
  while (ddl >> w) t.push_back(w);
  // Four words come before the first data file, the fourth being the number of data files. Every
  // step below checks that enough words are left, so a short file ends the walk instead of reading
  // past the end.
  size_t at = 4;
  long data_files = t.size() >= 4 ? std::atol(t[3].c_str()) : 0;
  std::string index_path;
  for (long d = 0; d < data_files && at + 6 <= t.size(); ++d) {
    // A data file takes six words, the last being the number of index slots that follow it.
    long slots = std::atol(t[at + 5].c_str());
    at += 6;
    for (long used = 0; used < slots && at + 11 <= t.size();) {
      // An index entry has 11 fixed words: its number at 0, its path at 1, its member count at 5,
      // and at 10 the number of three-word groups that follow. An entry at word 10 with one group
      // thus ends at 10 + 11 + 3 = 24.
      long number = std::atol(t[at].c_str()), members = std::atol(t[at + 5].c_str());
      if (number == CARD_INDEX) index_path = t[at + 1];
      at += 11 + 3 * std::atol(t[at + 10].c_str());
      // Each member has seven fixed words, with its own count of three-word groups at 6. They are
      // stepped over so that at lands on the next index entry.
      for (long m = 0; m < members && at + 7 <= t.size(); ++m)
        at += 7 + 3 * std::atol(t[at + 6].c_str());
      // Members use up slots as well: an index with two members counts for three.
      used += members + 1;
    }
  }
  long size = 0;
  std::ifstream index(dir + "/" + index_path, std::ios::binary);
  unsigned char header[4];
  // Low byte first: the bytes 0x00, 0x04 give 1024. A file that is missing or shorter than four
  // bytes leaves the size at 0.
  if (!index_path.empty() && index.read(reinterpret_cast<char*>(header), 4))
    size = header[2] | header[3] << 8;
  bench_remove_tree(dir);
  return size;
}

// Runs adds and exact reads once per node size, on disk and on tmpfs. SQLite has no part in the
// node size, so it is measured once per medium and the same figures stand beside each size.
void node_size_group(const Config& c) {
  long best_size = chosen_node_size(c, c.shm_dir);
  std::vector<long> sizes = c.node_sizes;
  if (sizes.empty()) sizes = {256, 512, 1024, 2048, 4096, 8192, 16384};
  struct Medium {
    const char* group;
    // Points at the Config string itself, since the heading below tells the two media apart by
    // comparing addresses.
    const std::string* base;
    long n;
  } media[] = {{"node_size_durable", &c.disk_dir, c.node_n_durable},
               {"node_size_cpu", &c.shm_dir, c.node_n_cpu}};
  for (const Medium& m : media) {
    BenchPlan plan;
    plan.n = m.n;
    plan.reads = m.n;
    for (int p = 0; p < PH_COUNT; ++p) plan.phases[p] = p == PH_ADD || p == PH_READ_EQ;
    plan.dir = *m.base + "/sqlite-" + m.group;
    BenchFigures sqlite;
    for (long r = 0; r < c.repeat; ++r) keep_best(&sqlite, run_or_skip(sqlite_store, plan), r == 0);
    for (long size : sizes) {
      // Must come before the runs it is meant for; the directory name carries the size as well, so
      // sets of different node sizes stay apart.
      bench_engine_configure(c.cardset.c_str(), static_cast<int>(size));
      plan.dir = *m.base + "/ours-" + m.group + "-" + std::to_string(size);
      BenchFigures ours;
      for (long r = 0; r < c.repeat; ++r) keep_best(&ours, run_or_skip(ours_store, plan), r == 0);
      for (int p : {PH_ADD, PH_READ_EQ})
        bench_report_row(m.group,
                         std::string(bench_phase_names[p]) + ":node=" + std::to_string(size) +
                             (size == best_size ? "*" : ""),
                         m.n, 1, us_or_none(ours, p), us_or_none(sqlite, p));
    }
    bench_report_csv(c.csv);
    bench_report_table(m.group,
                       std::string("Node size, ") + (m.base == &c.disk_dir ? "durable" : "tmpfs") +
                           " (* = what cardset init takes: " + std::to_string(best_size) + ")");
  }
  // Puts back the 0 that main configured, so that the groups after this one do not run with the
  // last size tried.
  bench_engine_configure(c.cardset.c_str(), 0);
}

void usage() {
  std::fprintf(
      stderr,
      "usage: orvane_bench --cardset PATH --disk DIR --shm DIR --csv FILE --peers-csv FILE "
      "[--share DIR]\n");
}

}  // namespace

int main(int argc, char** argv) {
  Config c;
  // Options come in pairs of name and value. An unknown name ends the program with 2, as a missing
  // path does below; failures while working give 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--cardset")
      c.cardset = argv[i + 1];
    else if (opt == "--disk")
      c.disk_dir = argv[i + 1];
    else if (opt == "--shm")
      c.shm_dir = argv[i + 1];
    else if (opt == "--csv")
      c.csv = argv[i + 1];
    else if (opt == "--peers-csv")
      c.peers_csv = argv[i + 1];
    else if (opt == "--share")
      c.share_dir = argv[i + 1];
    else {
      usage();
      return 2;
    }
  }
  if (c.disk_dir.empty() || c.shm_dir.empty() || c.csv.empty() || c.peers_csv.empty()) {
    usage();
    return 2;
  }
  env_list("BENCH_N", &c.cpu_n);
  env_list("BENCH_DURABLE_N", &c.durable_n);
  env_list("BENCH_PROCS", &c.procs);
  env_list("BENCH_NODE_SIZES", &c.node_sizes);
  env_number("BENCH_DURABLE_OPS", &c.durable_ops);
  env_number("BENCH_CONC_OPS", &c.conc_ops);
  env_number("BENCH_CONC_PREFILL", &c.conc_prefill);
  env_number("BENCH_NODE_N", &c.node_n_cpu);
  env_number("BENCH_NODE_DURABLE_N", &c.node_n_durable);
  env_number("BENCH_CARD_N", &c.cardprog_n);
  env_number("BENCH_BULK_N", &c.bulk_n);
  env_number("BENCH_SHARE_N", &c.share_n);
  env_number("BENCH_SHARE_IMPORT_N", &c.share_import_n);
  env_number("BENCH_REPEAT", &c.repeat);
  // At least one run is needed, because the run with r == 0 is what fills the figures; a
  // BENCH_REPEAT that is no number arrives here as 0.
  c.repeat = std::max(c.repeat, 1L);
  if (const char* g = std::getenv("BENCH_GROUPS")) c.groups = g;
  if (const char* s = std::getenv("BENCH_STORES")) c.stores = s;
  // Read after the other variables so that it limits sizes set there too. Operation counts such as
  // BENCH_CONC_OPS are not limited by it.
  if (const char* m = std::getenv("BENCH_MAX_N")) {
    long max_n = std::atol(m);
    cap(&c.cpu_n, max_n);
    cap(&c.durable_n, max_n);
    c.conc_prefill = std::min(c.conc_prefill, max_n);
    c.node_n_cpu = std::min(c.node_n_cpu, max_n);
    c.node_n_durable = std::min(c.node_n_durable, max_n);
    c.cardprog_n = std::min(c.cardprog_n, max_n);
    c.bulk_n = std::min(c.bulk_n, max_n);
    c.share_n = std::min(c.share_n, max_n);
    c.share_import_n = std::min(c.share_import_n, max_n);
  }
  if (!bench_make_dir(c.disk_dir) || !bench_make_dir(c.shm_dir)) {
    std::fprintf(stderr, "bench: cannot make %s or %s\n", c.disk_dir.c_str(), c.shm_dir.c_str());
    return 1;
  }
  bench_engine_configure(c.cardset.c_str(), 0);
  // Taken by value because the table is const and the null slots are filled in the copy.
  for (Contender k : kContenders) {
    if (!k.store) k.store = k.scan_only ? bench_engine_export_store : bench_engine_store;
    // An engine that is not built leaves its store null and drops out here, even when BENCH_STORES
    // names it.
    if (k.store && listed(c.stores, k.store->name)) chosen.push_back(k);
  }
  // Set from the chosen list rather than directly, so that a store left out of BENCH_STORES is not
  // run by node_size_group either.
  ours_store = index_of(bench_engine_store) >= 0 ? bench_engine_store : nullptr;
  sqlite_store = index_of(&bench_sqlite_store) >= 0 ? &bench_sqlite_store : nullptr;

  if (wanted(c, "durable"))
    single_group(c, "durable", c.disk_dir, c.durable_n, c.durable_ops, true,
                 "Durable, on " + c.disk_dir +
                     " (a flush per change; sqlite: rollback journal, synchronous=FULL)");
  // No cap on operations and no flush rows here, as tmpfs has no disk to flush to.
  if (wanted(c, "cpu"))
    single_group(c, "cpu", c.shm_dir, c.cpu_n, 0, false, "CPU cost, on tmpfs " + c.shm_dir);
  if (wanted(c, "concurrency")) {
    concurrency_group(c, "concurrency_cpu", c.shm_dir, false,
                      "Concurrent processes on tmpfs, adds and reads in turn (us per operation of "
                      "the whole run)");
    concurrency_group(c, "concurrency_durable", c.disk_dir, true,
                      "Concurrent processes, durable (us per operation of the whole run)");
  }
  // Needs our engine, since its node size is the one thing varied.
  if (wanted(c, "node_size") && ours_store) node_size_group(c);
  if (wanted(c, "card_program")) bench_card_program(c.cardset, c.shm_dir, c.cardprog_n);
  if (wanted(c, "bulk")) {
    // On the disk the import adds as many cards as the set holds; the share run below has its own,
    // by default smaller, import count.
    bench_bulk({"bulk", c.cardset, c.disk_dir, "", c.bulk_n, c.bulk_n, c.repeat});
    bench_report_csv(c.csv);
    bench_report_peers_csv(c.peers_csv);
    bench_report_table("bulk", "Whole-set work on " + c.disk_dir + " (us of wall time)");
    bench_report_peer_table("bulk", "Peers: whole-set work on " + c.disk_dir +
                                        " (us of wall time for the whole work, peer / ours)");
  }
  if (wanted(c, "bulk_share") && !c.share_dir.empty()) {
    bench_bulk(
        {"bulk_share", c.cardset, c.share_dir, c.disk_dir, c.share_n, c.share_import_n, c.repeat});
    bench_report_peers_csv(c.peers_csv);
    bench_report_peer_table("bulk_share", "Peers: whole-set work on the GlusterFS share " +
                                              c.share_dir +
                                              " (us of wall time for the whole work, peer / ours)");
  }
  // Printed last because several groups add rows to the memory and fsyncs tables.
  bench_report_table("memory", "Peak memory of one process (getrusage ru_maxrss)");
  bench_report_peer_table("memory", "Peers: peak memory of one process (KiB, peer / ours)");
  bench_report_peer_table(
      "fsyncs", "Peers: flushes per change (fsync, fdatasync, synchronous writes; peer / ours)");
  // The final write decides the exit code: a file that cannot be written gives 1, even though the
  // tables are already printed.
  for (const std::string& path : {c.csv, c.peers_csv}) {
    bool written = path == c.csv ? bench_report_csv(path) : bench_report_peers_csv(path);
    if (!written) {
      std::fprintf(stderr, "bench: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  std::printf("\nAll figures: %s and %s\n", c.csv.c_str(), c.peers_csv.c_str());
  return 0;
}
