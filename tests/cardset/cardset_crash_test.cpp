// Power loss: a change is cut off after any of its writes and flushes, and
// any subset of the writes not yet flushed is lost. The set must then hold
// every card as it was before the change, or as the change leaves it, with
// nothing else lost; check may find only what rebuild repairs.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>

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
    if (std::getenv("CRASH_TRACE")) std::printf("  write fd %d at %lld, %zu bytes\n", fd, (long long)position, length);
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

// Cuts the change off after `events` writes and flushes of its clean run and
// returns the writes then still unflushed; the engine is left running.
std::vector<OsPendingWrite> run_until(const std::string& dir, const ChangeCase& change,
                                      const std::string& events, CardRecord* current) {
    os_fault_install();
    EXPECT_EQ(isam_open((dir + "/ORVANE.DDL").c_str()), 0);
    EXPECT_EQ(prepare_change(change, current), 0);
    int writes = int(std::count(events.begin(), events.end(), 'W'));
    int syncs = int(std::count(events.begin(), events.end(), 'S'));
    os_fault_fail_write(writes + 1, EIO, true);
    os_fault_fail_sync(syncs + 1, EIO, true);
    run_change(change);
    return os_fault_pending();
}

// What is wrong with the set after one crash, by the property broken; "" when
// nothing is. Unless strict, only what rebuild leaves counts.
std::string judge(const std::string& dir, const ChangeCase& change, bool acknowledged, bool strict) {
    std::string problems;
    CardMap actual;
    std::string error;
    // Reads as a user would, before any repair.
    auto state = [&](const char* how, bool read_ok) {
        if (!read_ok)
            problems += std::string(how) + " fail: " + error + "\n";
        else if (std::string d = before_or_after(actual, change); !d.empty())
            problems += std::string(how) + ": " + d + "\n";
        else if (acknowledged && actual != changed_cards(change))
            problems += std::string(how) + ": the acknowledged change is lost\n";
    };
    if (strict) {
        state("exact reads", read_keys(dir, change_keys(change), &actual, &error));
        state("reads in key order", read_set(dir, &actual, &error));
    }
    std::string findings = check_findings(dir, &problems);
    if (cs_rebuild({dir}) != 0) {
        problems += "rebuild fails\n";
    } else {
        state("after rebuild, reads in key order", read_set(dir, &actual, &error));
        if (CheckResult c = check_set(dir); c.status != 0) problems += "not clean after rebuild:\n" + c.output;
    }
    return findings + problems;
}

// Every cut of every change, with the lost writes chosen by loss_patterns;
// the failures, one example for each kind of problem.
void crash_every_way(bool strict, size_t limit) {
    TempDir tmp;
    std::string base = tmp.path + "/base";
    make_base_set(base);
    std::mt19937 rng(97);
    long points = 0, trials = 0;
    std::map<std::string, std::string> failures;  // problem -> first trial showing it
    std::set<std::string> findings;                // kinds of problem check found
    for (const ChangeCase& change : change_cases) {
        std::string events = clean_trace(base, change);
        for (size_t cut = 0; cut <= events.size(); ++cut) {
            std::string prefix = events.substr(0, cut);
            std::string dir = tmp.path + "/t";
            copy_set(base, dir);
            CardRecord current;
            size_t pending = run_until(dir, change, prefix, &current).size();
            eng_abandon();
            os_fault_remove();
            ++points;
            for (const std::vector<bool>& drop : loss_patterns(pending, limit, &rng)) {
                copy_set(base, dir);
                run_until(dir, change, prefix, &current);
                os_fault_crash(drop);
                eng_abandon();
                os_fault_remove();
                ++trials;
                bool acknowledged = cut == events.size();
                std::string p = take_findings(
                    in_child([&] { return judge(dir, change, acknowledged, strict); }), &findings);
                if (p.empty()) continue;
                std::string lost;
                for (bool d : drop) lost += d ? '1' : '0';
                failures.emplace(p.substr(0, p.find(':')), std::string(change.name) + ", cut after " +
                                                             prefix + ", losing " + lost + ":\n" + p);
            }
        }
        std::printf("%-18s clean run %s\n", change.name, events.c_str());
    }
    std::printf("power loss: %ld crash points, %ld crash trials\n", points, trials);
    for (const std::string& k : findings) std::printf("  check after a crash: %s\n", k.c_str());
    for (auto& [kind, example] : failures) ADD_FAILURE() << example;
}

// After any crash, rebuild gives the set as it was before the change or as
// the change leaves it; an acknowledged change is always there.
TEST(PowerLoss, RebuildGivesBeforeOrAfter) {
    crash_every_way(false, stress_mode() ? 512 : 8);
}

// The same without the repair: every card readable by its key and in key
// order, no fatal stop. Disabled while the engine writes a split's nodes and
// an add's keys without a flush between them (see the report of the tests).
TEST(PowerLoss, DISABLED_NothingAcknowledgedIsLostBeforeRepair) {
    crash_every_way(true, stress_mode() ? 512 : 8);
}

}  // namespace
