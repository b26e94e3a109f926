// Rows of figures kept in order of measurement; tables and the CSV file are
// both made from them.
#include "bench_report.h"

#include <cstdio>
#include <vector>

namespace {

struct Row {
    std::string group, operation;
    long n;
    int processes;
    double ours, sqlite;
};

std::vector<Row> rows;

bool measured(double v) { return v >= 0; }

std::string figure(double v) {
    if (!measured(v)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, v >= 100 ? "%.0f" : v >= 10 ? "%.1f" : "%.2f", v);
    return text;
}

std::string ratio(const Row& r, const char* format = "%.2f") {
    if (!measured(r.ours) || !measured(r.sqlite) || r.ours <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, r.sqlite / r.ours);
    return text;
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
                memory ? "ours KiB" : "ours us/op", memory ? "sqlite KiB" : "sqlite us/op",
                "ratio");
    for (const Row& r : rows)
        if (r.group == group)
            std::printf("  %-22s %9ld %5d %12s %12s %8s\n", r.operation.c_str(), r.n, r.processes,
                        figure(r.ours).c_str(), figure(r.sqlite).c_str(), ratio(r).c_str());
    std::fflush(stdout);
}

bool bench_report_csv(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "group,operation,n,processes,ours_us,sqlite_us,ratio\n");
    for (const Row& r : rows) {
        std::string q = ratio(r, "%.4f");
        std::fprintf(f, "%s,%s,%ld,%d,%s,%s,%s\n", r.group.c_str(), r.operation.c_str(), r.n,
                     r.processes, measured(r.ours) ? std::to_string(r.ours).c_str() : "",
                     measured(r.sqlite) ? std::to_string(r.sqlite).c_str() : "",
                     q == "-" ? "" : q.c_str());
    }
    return std::fclose(f) == 0;
}
