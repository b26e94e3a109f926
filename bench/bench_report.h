// The figures of a benchmark run: one table per group on the terminal and
// every row in a CSV file, so a script can compare runs: ours beside SQLite's
// rollback journal in one file, ours beside every peer in another.
#pragma once

#include <string>

// A figure that was not measured (store absent or run failed).
constexpr double BENCH_NONE = -1;

// Adds a row; ratio = sqlite / ours. Memory rows carry KiB instead of µs.
void bench_report_row(const std::string& group, const std::string& operation, long n, int processes,
                      double ours, double sqlite);
// Prints the rows of a group as a table, under a heading.
void bench_report_table(const std::string& group, const std::string& heading);
// Writes every row so far to path (header group,operation,n,processes,
// ours_us,sqlite_us,ratio); false when it cannot.
bool bench_report_csv(const std::string& path);

// Adds a peer's figure beside ours for one measurement; ratio = peer / ours.
// Memory rows carry KiB, flush rows flushes per change.
void bench_report_peer(const std::string& group, const std::string& operation, long n,
                       int processes, double ours, const std::string& peer, double value);
// Prints a group's peer rows as one table, a column per peer, each figure
// with its ratio.
void bench_report_peer_table(const std::string& group, const std::string& heading);
// Writes every peer row so far to path (header group,operation,n,processes,
// ours_us,peer,peer_us,ratio); false when it cannot.
bool bench_report_peers_csv(const std::string& path);
