// Failing disks: the n-th write or flush of a change fails with ENOSPC or
// EIO, for every n. The change must report an error, never success, and the
// set must read as before the change or as after it, before and after rebuild
// (a failed rewrite to a new key may leave both versions, each under its own key).
#include <cctype>
#include <cerrno>

#include <gtest/gtest.h>

#include "cs_transfer.h"
#include "engine.h"
#include "isam.h"
#include "os.h"
#include "set_fixture.h"

namespace {

struct FaultKind {
  const char* name;
  bool sync;  // the flush fails, else the write
  int error;
  bool persistent;
};
const FaultKind fault_kinds[] = {
    {"write ENOSPC once", false, ENOSPC, false},
    {"write EIO once", false, EIO, false},
    {"write ENOSPC from then on", false, ENOSPC, true},
    {"flush EIO once", true, EIO, false},
};

// One failed change on a copy of the base set, in this process; "" when all
// is well, "not reached" when the change makes fewer than n writes or flushes.
// Strict: the set is closed normally afterwards, else left as a program that
// ends at once leaves it.
std::string fail_once(const std::string& base, const std::string& dir, const ChangeCase& change,
                      const FaultKind& kind, int n, bool strict) {
  copy_set(base, dir);
  os_fault_install();
  if (isam_open((dir + "/ORVANE.DDL").c_str()) != 0) return "isam_open failed\n";
  CardRecord current;
  if (prepare_change(change, &current) != 0) return "reading the card to change failed\n";
  int before = kind.sync ? os_fault_syncs() : os_fault_writes();
  if (kind.sync)
    os_fault_fail_sync(n, kind.error, kind.persistent);
  else
    os_fault_fail_write(n, kind.error, kind.persistent);
  int rc = run_change(change);
  bool fired = (kind.sync ? os_fault_syncs() : os_fault_writes()) - before >= n;
  std::string problems;
  if (!fired) {
    if (rc != 0) problems += "failed with " + std::to_string(rc) + " without a fault\n";
    isam_close();
    os_fault_remove();
    return problems.empty() ? "not reached" : problems;
  }
  if (rc == 0) problems += "a change whose write or flush failed was reported as done\n";
  if (kind.sync) {
    // After a failed flush the next change opens the files again and is
    // made (a change through the extended card meets whichever of its files
    // it was); it is taken back, so the set is judged as the failed change left it.
    os_fault_clear();
    static CardRecord other = test_card(0, 9999, 1);
    const bool extended = std::islower(change.kind);
    auto take_back = [&]() -> int {
      if (!extended) return isam_delete_record(CARD_DATA_FILE);
      CardExt stored;
      int read = card_ext_read(&other, &stored);
      return read != 0 ? read : card_ext_delete(other, stored);
    };
    int again = extended ? card_ext_add(&other, test_ext(9999, 1))
                         : isam_add_record(CARD_DATA_FILE, &other);
    if (again != 0)
      problems += "a change after the failed flush gave " + std::to_string(again) + "\n";
    else if (int gone = take_back(); gone != 0)
      problems +=
          "taking back the change after the failed flush gave " + std::to_string(gone) + "\n";
  }
  if (strict)
    isam_close();
  else
    eng_abandon();
  os_fault_remove();
  return problems;
}

void fail_every_way(bool strict) {
  // The faults are injected, not met: the flushes need no disk.
  TempDir tmp("orvane-test", TempPlace::memory);
  std::string base = tmp.path + "/base";
  make_base_set(base);
  std::string dir = tmp.path + "/t";
  long trials = 0;
  std::map<std::string, std::string> failures;  // first line of a problem -> an example
  std::set<std::string> findings;               // kinds of problem check found
  for (const ChangeCase& change : change_cases) {
    for (const FaultKind& kind : fault_kinds) {
      // A change through the extended card is a run of record operations,
      // each of which the other cases fail everywhere: outside the long run
      // a few kinds of fault are tried on it.
      if (std::islower(change.kind) && !stress_mode() && kind.error == ENOSPC && !kind.persistent)
        continue;
      for (int n = 1; n < 200; ++n) {
        std::string p = in_child([&] { return fail_once(base, dir, change, kind, n, strict); });
        if (p == "not reached") break;
        ++trials;
        p += take_findings(in_child([&] { return judge_set(dir, change, false, strict); }),
                           &findings);
        if (p.empty()) continue;
        failures.emplace(
            p.substr(0, p.find_first_of(":\n")),
            std::string(change.name) + ", " + kind.name + ", n = " + std::to_string(n) + ":\n" + p);
      }
    }
  }
  std::printf("failing disk: %ld failed changes checked\n", trials);
  for (const std::string& k : findings)
    std::printf("  check after a failed change: %s\n", k.c_str());
  for (auto& [kind, example] : failures) ADD_FAILURE() << example;
}

// The change reports the failure, and after rebuild the set is as before the
// change or as after it.
TEST(FailingDisk, FailureIsReportedAndRebuildGivesBeforeOrAfter) { fail_every_way(false); }

// The same, with the set closed normally and read before any repair: every
// card must be readable by key and in key order, and closing must not stop the
// program.
TEST(FailingDisk, NothingIsLostBeforeRepair) { fail_every_way(true); }

}  // namespace
