// Rows of figures kept in order of measurement; tables and the CSV file are
// both made from them.
#include "bench_report.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Collects benchmark figures in two in-memory lists and prints them as aligned terminal tables or
// writes them as CSV. One list pairs our figure with SQLite's, the other pairs it with a named
// peer's. Rows are only appended, so a table or file shows what was added before its call, in that
// order. A negative figure counts as not measured and comes out as a dash in tables and an empty
// field in CSV.
struct Row {
  std::string group, operation;
  long n;
  int processes;
  double ours, sqlite;
};

std::vector<Row> rows;

struct PeerRow {
  std::string group, operation;
  long n;
  int processes;
  double ours;
  std::string peer;
  double value;
};

std::vector<PeerRow> peer_rows;

bool measured(double v) { return v >= 0; }

std::string figure(double v) {
  if (!measured(v)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, v >= 100 ? "%.0f" : v >= 10 ? "%.1f" : "%.2f", v);
  return text;
}

// Above 1 means ours is the smaller figure: theirs 10 and ours 4 give 2.50. A zero for ours gives
// a dash too, since it is the divisor.
std::string ratio(double theirs, double ours, const char* format = "%.2f") {
  if (!measured(ours) || !measured(theirs) || ours <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, theirs / ours);
  return text;
}

std::string csv_figure(double v) { return measured(v) ? std::to_string(v) : ""; }

// Goes through ratio() so both outputs share its rules for a missing value; only the dash is
// turned into an empty field.
std::string csv_ratio(double theirs, double ours) {
  std::string q = ratio(theirs, ours, "%.4f");
  return q == "-" ? "" : q;
}

}  // namespace

void bench_report_row(const std::string& group, const std::string& operation, long n, int processes,
                      double ours, double sqlite) {
  rows.push_back({group, operation, n, processes, ours, sqlite});
}

void bench_report_table(const std::string& group, const std::string& heading) {
  bool memory = group == "memory";
  std::printf("\n%s\n", heading.c_str());
  std::printf("  %-22s %9s %5s %12s %12s %8s\n", "operation", "n", "procs",
              memory ? "ours KiB" : "ours us/op", memory ? "sqlite KiB" : "sqlite us/op", "ratio");
  for (const Row& r : rows)
    if (r.group == group)
      std::printf("  %-22s %9ld %5d %12s %12s %8s\n", r.operation.c_str(), r.n, r.processes,
                  figure(r.ours).c_str(), figure(r.sqlite).c_str(),
                  ratio(r.sqlite, r.ours).c_str());
  std::fflush(stdout);
}

bool bench_report_csv(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "group,operation,n,processes,ours_us,sqlite_us,ratio\n");
  for (const Row& r : rows)
    std::fprintf(f, "%s,%s,%ld,%d,%s,%s,%s\n", r.group.c_str(), r.operation.c_str(), r.n,
                 r.processes, csv_figure(r.ours).c_str(), csv_figure(r.sqlite).c_str(),
                 csv_ratio(r.sqlite, r.ours).c_str());
  // Buffered text may reach the disk only at fclose, so its result decides whether a late write
  // error is reported.
  return std::fclose(f) == 0;
}

void bench_report_peer(const std::string& group, const std::string& operation, long n,
                       int processes, double ours, const std::string& peer, double value) {
  peer_rows.push_back({group, operation, n, processes, ours, peer, value});
}

void bench_report_peer_table(const std::string& group, const std::string& heading) {
  // The group's peers in order of first appearance make the columns, its
  // measurements (operation, n, processes) the lines.
  std::vector<std::string> peers;
  // Points into peer_rows, which holds as long as nothing is appended to that vector while the
  // table is being made.
  std::vector<const PeerRow*> lines;
  for (const PeerRow& r : peer_rows) {
    if (r.group != group) continue;
    if (std::find(peers.begin(), peers.end(), r.peer) == peers.end()) peers.push_back(r.peer);
    // Each peer adds its own row for the same measurement, so three peers on one operation, n and
    // processes still give one line.
    bool seen = false;
    for (const PeerRow* l : lines)
      seen = seen || (l->operation == r.operation && l->n == r.n && l->processes == r.processes);
    if (!seen) lines.push_back(&r);
  }
  // A group without peer rows prints nothing, not even its heading, unlike bench_report_table.
  if (lines.empty()) return;
  std::printf("\n%s\n  %-28s %8s %5s %9s", heading.c_str(), "operation", "n", "procs", "ours");
  for (const std::string& p : peers) std::printf(" %17s", p.c_str());
  std::printf("\n");
  for (const PeerRow* l : lines) {
    std::printf("  %-28s %8ld %5d %9s", l->operation.c_str(), l->n, l->processes,
                figure(l->ours).c_str());
    for (const std::string& p : peers) {
      // Stays blank when this peer has no row for the measurement. If it has several, the last one
      // added wins, and its ratio uses the figure for ours stored in that same row.
      std::string cell = "";
      for (const PeerRow& r : peer_rows)
        if (r.group == group && r.peer == p && r.operation == l->operation && r.n == l->n &&
            r.processes == l->processes)
          cell = figure(r.value) + " (" + ratio(r.value, r.ours) + ")";
      std::printf(" %17s", cell.c_str());
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

bool bench_report_peers_csv(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "group,operation,n,processes,ours_us,peer,peer_us,ratio\n");
  for (const PeerRow& r : peer_rows)
    std::fprintf(f, "%s,%s,%ld,%d,%s,%s,%s,%s\n", r.group.c_str(), r.operation.c_str(), r.n,
                 r.processes, csv_figure(r.ours).c_str(), r.peer.c_str(),
                 csv_figure(r.value).c_str(), csv_ratio(r.value, r.ours).c_str());
  return std::fclose(f) == 0;
}
