// Whole-set work (import, exports, query, the card program's find and list
// page) beside SQLite doing the same work on the same cards and disk.
#pragma once

#include <string>

struct BulkPlan {
  std::string group;     // the rows' group: "bulk" locally, "bulk_share" on a share
  std::string cardset;   // the cardset program
  std::string dir;       // where the sets, tables and files lie
  std::string make_dir;  // when not empty: the n-card set and table are made here, then copied
  long n = 0;            // cards of the set read by the exports, query, find and list
  long import_n = 0;     // cards of the import row
  long repeat = 1;       // runs of each figure, in turn between the two sides; the fastest counts
};

// Runs every row of the plan and adds them to the peers' report.
void bench_bulk(const BulkPlan& plan);
