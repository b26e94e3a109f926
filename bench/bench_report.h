// The figures of a benchmark run: one table per group on the terminal and
// every row in one CSV file, so a script can compare runs.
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
