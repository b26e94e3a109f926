// Running one benchmark in child processes: a fresh process per store and
// run, so each one's peak memory is its own (getrusage of the child).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench_store.h"

// The phases of a single-process run, in the order they run.
enum BenchPhase { PH_ADD, PH_READ_EQ, PH_READ_GE, PH_SCAN, PH_REWRITE, PH_DELETE_HALF, PH_COUNT };
extern const char* const bench_phase_names[PH_COUNT];

struct BenchPlan {
  std::string dir;    // an empty folder for the set (removed afterwards)
  long n = 0;         // cards added
  long reads = 0;     // read_eq and read_ge operations each
  long rewrites = 0;  // rewrite operations
  long deletes = 0;   // delete operations (half of n for the full group)
  bool phases[PH_COUNT] = {true, true, true, true, true, true};
};

struct BenchFigures {
  bool ok = false;
  double us[PH_COUNT] = {};  // µs per operation of each phase run
  long ops[PH_COUNT] = {};
  double syncs[PH_COUNT] = {};  // flushes per operation (bench_sync_count)
  long peak_kib = 0;            // ru_maxrss of the process that ran it
  // A hash of what read_ge and the scan returned: equal for two stores that
  // hold the same cards and answer alike.
  uint64_t digest[PH_COUNT] = {};
};

// Creates the set, runs the plan's phases in a child process and removes the
// set. Any failed or wrong answer makes the whole run fail (ok false).
BenchFigures bench_run_single(const BenchStore& store, const BenchPlan& plan);

struct BenchConcurrent {
  bool ok = false;
  double us_per_op = 0;  // wall time of the whole run / all operations
  long ops = 0;
  long busy = 0;             // operations tried again because a card was held
  double syncs_per_add = 0;  // every process's flushes / all adds
  long peak_kib = 0;         // the largest child's ru_maxrss
};

// Makes a set of `prefill` cards in template_dir once (kept for later calls).
bool bench_prefill(const BenchStore& store, const std::string& template_dir, long prefill);
// Copies the template to dir, then `procs` processes at once each make
// `ops_each` operations on it, adds and reads of prefilled cards in turn.
BenchConcurrent bench_run_concurrent(const BenchStore& store, const std::string& template_dir,
                                     const std::string& dir, long prefill, int procs,
                                     long ops_each);

// Removes a folder and everything in it; true on success or when absent.
bool bench_remove_tree(const std::string& dir);
// Text as one word for the shell, expanding nothing: a path with a space,
// a quote or a $ in it stays the one path.
std::string bench_shell_word(const std::string& text);
bool bench_make_dir(const std::string& dir);
