// The benchmark program on tiny sizes, every store and every group: it must
// finish, find every store giving the same answers, and leave figure files
// that a script comparing runs can read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct CsvRow {
  std::string group, operation;
  long n = 0;
  int processes = 0;
  std::string ours, sqlite, ratio;  // empty when not measured
};

struct PeerRow {
  std::string group, operation;
  long n = 0;
  int processes = 0;
  std::string ours, peer, value, ratio;
};

const std::set<std::string> kPeers = {
    "sqlite", "sqlite_wal",    "sqlite_keyed",     "bdb",
    "lmdb",   "lmdb_scan_txn", "ours_export_scan", "sqlite_shell"};

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string f;
  while (std::getline(in, f, ',')) fields.push_back(f);
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
}

class BenchSmoke : public ::testing::Test {
 protected:
  static std::unique_ptr<TempDir> tmp;
  static std::string dir, header, peers_header, out, err;
  static std::vector<CsvRow> rows;
  static std::vector<PeerRow> peers;
  static int status;

  static void SetUpTestSuite() {
    tmp = std::make_unique<TempDir>("orvane-bench-smoke", TempPlace::memory);
    dir = tmp->path;
    ASSERT_FALSE(dir.empty());
    // Durable runs go to tmpfs too: what is checked here is that they run,
    // not what a flush costs.
    std::string cmd =
        "BENCH_MAX_N=200 BENCH_PROCS='1 2' BENCH_CONC_OPS=50 BENCH_REPEAT=1 "
        "BENCH_GROUPS='durable cpu concurrency node_size card_program bulk' " +
        ts_shell_quote(BENCH_PROGRAM) + " --cardset " + ts_shell_quote(CARDSET_PROGRAM) +
        " --disk " + ts_shell_quote(dir + "/disk") + " --shm " + ts_shell_quote(dir + "/shm") +
        " --csv " + ts_shell_quote(dir + "/engine.csv") + " --peers-csv " +
        ts_shell_quote(dir + "/peers.csv") + " >" + ts_shell_quote(dir + "/out") + " 2>" +
        ts_shell_quote(dir + "/err");
    status = std::system(cmd.c_str());
    out = ts_read_file(dir + "/out");
    err = ts_read_file(dir + "/err");
    std::ifstream csv(dir + "/engine.csv");
    std::getline(csv, header);
    for (std::string line; std::getline(csv, line);) {
      std::vector<std::string> f = split(line);
      ASSERT_EQ(f.size(), 7u) << line;
      rows.push_back(
          {f[0], f[1], std::atol(f[2].c_str()), std::atoi(f[3].c_str()), f[4], f[5], f[6]});
    }
    std::ifstream peer_csv(dir + "/peers.csv");
    std::getline(peer_csv, peers_header);
    for (std::string line; std::getline(peer_csv, line);) {
      std::vector<std::string> f = split(line);
      ASSERT_EQ(f.size(), 8u) << line;
      peers.push_back(
          {f[0], f[1], std::atol(f[2].c_str()), std::atoi(f[3].c_str()), f[4], f[5], f[6], f[7]});
    }
  }
  static void TearDownTestSuite() { tmp.reset(); }
};

std::unique_ptr<TempDir> BenchSmoke::tmp;
std::string BenchSmoke::dir, BenchSmoke::header, BenchSmoke::peers_header, BenchSmoke::out,
    BenchSmoke::err;
std::vector<CsvRow> BenchSmoke::rows;
std::vector<PeerRow> BenchSmoke::peers;
int BenchSmoke::status = -1;

TEST_F(BenchSmoke, RunsToTheEndWithEveryStoreAgreeing) {
  EXPECT_EQ(status, 0) << out << err;
  // Every complaint of the bench (answers that differ between the stores, a
  // store that failed a run) starts so.
  EXPECT_EQ(err.find("bench:"), std::string::npos) << err;
  EXPECT_NE(out.find("All figures:"), std::string::npos) << out;
}

TEST_F(BenchSmoke, FigureFileHoldsEveryGroupForBothStores) {
  EXPECT_EQ(header, "group,operation,n,processes,ours_us,sqlite_us,ratio");
  std::map<std::string, int> per_group;
  std::set<std::string> chosen_node;
  for (const CsvRow& r : rows) {
    SCOPED_TRACE(r.group + " " + r.operation);
    ++per_group[r.group];
    EXPECT_GT(r.n, 0);
    EXPECT_GE(r.processes, r.group == "memory" ? 0 : 1);
    ASSERT_FALSE(r.ours.empty());
    EXPECT_GT(std::atof(r.ours.c_str()), 0);
    if (r.group == "card_program") continue;  // the engine only
    ASSERT_FALSE(r.sqlite.empty());
    ASSERT_FALSE(r.ratio.empty());
    double ours = std::atof(r.ours.c_str()), sqlite = std::atof(r.sqlite.c_str());
    EXPECT_NEAR(std::atof(r.ratio.c_str()), sqlite / ours, 1e-3 * sqlite / ours + 1e-4);
    if (r.operation.back() == '*') chosen_node.insert(r.group);
  }
  for (const char* g : {"durable", "cpu", "concurrency_cpu", "concurrency_durable",
                        "node_size_durable", "node_size_cpu", "memory", "bulk"})
    EXPECT_GT(per_group[g], 0) << g;
  // The node size cardset init takes is marked in both media.
  EXPECT_EQ(chosen_node, (std::set<std::string>{"node_size_durable", "node_size_cpu"}));
}

TEST_F(BenchSmoke, PeersFileHoldsEveryPeerBesideOurs) {
  EXPECT_EQ(peers_header, "group,operation,n,processes,ours_us,peer,peer_us,ratio");
  // Our figure in a peer row is the one engine.csv holds for the same row.
  std::map<std::string, std::string> ours_of;
  for (const CsvRow& r : rows)
    ours_of[r.group + " " + r.operation + " " + std::to_string(r.n) + " " +
            std::to_string(r.processes)] = r.ours;
  std::map<std::string, std::set<std::string>> peers_of;  // per group and operation
  for (const PeerRow& r : peers) {
    SCOPED_TRACE(r.group + " " + r.operation + " " + r.peer);
    EXPECT_EQ(kPeers.count(r.peer), 1u);
    peers_of[r.group + " " + r.operation].insert(r.peer);
    ASSERT_FALSE(r.ours.empty());
    ASSERT_FALSE(r.value.empty());
    double ours = std::atof(r.ours.c_str()), peer = std::atof(r.value.c_str());
    EXPECT_NEAR(std::atof(r.ratio.c_str()), peer / ours, 1e-3 * peer / ours + 1e-4);
    auto same = ours_of.find(r.group + " " + r.operation + " " + std::to_string(r.n) + " " +
                             std::to_string(r.processes));
    if (r.group != "fsyncs") {
      ASSERT_NE(same, ours_of.end());
      EXPECT_EQ(same->second, r.ours);
    }
  }
  std::set<std::string> all = kPeers, without_scan_txn = kPeers;
  without_scan_txn.erase("lmdb_scan_txn");
  without_scan_txn.erase("ours_export_scan");
  without_scan_txn.erase("sqlite_shell");
  all.erase("sqlite_shell");
  // The whole-set rows: the sqlite3 shell beside cardset, the library beside
  // the card program.
  const std::set<std::string> shell = {"sqlite_shell"}, library = {"sqlite"};
  // The stores that differ from another in their scan alone have the scan rows only.
  struct Expect {
    const char* row;
    const std::set<std::string>* peers;
  } expected[] = {
      {"durable add", &without_scan_txn},
      {"durable scan", &all},
      {"cpu read_eq", &without_scan_txn},
      {"cpu scan", &all},
      {"concurrency_cpu add+read_eq", &without_scan_txn},
      {"concurrency_durable add+read_eq", &without_scan_txn},
      {"memory peak_kib_cpu", &without_scan_txn},
      {"fsyncs add", &without_scan_txn},
      {"fsyncs delete_half", &without_scan_txn},
      {"fsyncs concurrent_add", &without_scan_txn},
      {"bulk import", &shell},
      {"bulk export_csv", &shell},
      {"bulk query", &shell},
      {"bulk find", &library},
      {"bulk list_page", &library},
      {"memory peak_kib_import_bulk", &shell},
  };
  for (const Expect& e : expected) EXPECT_EQ(peers_of[e.row], *e.peers) << e.row;
}

// Every store is durable: alone, each change waits for at least one flush.
TEST_F(BenchSmoke, EveryStoreFlushesEachChange) {
  size_t checked = 0;
  for (const PeerRow& r : peers) {
    if (r.group != "fsyncs" || r.processes != 1) continue;
    SCOPED_TRACE(r.operation + " " + r.peer);
    EXPECT_GE(std::atof(r.ours.c_str()), 0.99);
    EXPECT_GE(std::atof(r.value.c_str()), 0.99);
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

}  // namespace
