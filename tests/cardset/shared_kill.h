// The shared-key kill soak: writers on the same keys, killed at random round
// after round, and after each round every key checked against the changes
// that were acknowledged or cut off, then check and rebuild.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "set_fixture.h"

struct KillSoak {
  std::vector<std::string> dirs;  // the set, through one folder or several (mounts)
  std::string log_dir;            // where the writers' logs go
  int writers;
  int rounds;
  int numbers;  // keys the writers share
  int run_ms;   // a round lasts run_ms to 5 * run_ms
  // A writer that SIGKILL has not ended after this many seconds is stuck
  // in a call into its file system; unstick(the index of its folder) must
  // free it. Empty: writers are waited for as long as they take.
  int stuck_after_s = 0;
  std::function<void(size_t)> unstick;
  // Called before each round with its number (a brick taken down, say).
  std::function<void(int)> before_round;
  // The writers change cards through the extended card (each card with an
  // extended record of its version), and every card must read with the
  // record of its own version.
  bool extended = false;
};

struct KillSoakResult {
  int rounds = 0;
  long acknowledged = 0, lost = 0, refusals = 0, recovered = 0, unstuck = 0;
  std::set<std::string> findings;  // what check found after the kills
};

// Runs the rounds on the set in soak.dirs[0] (made by the caller); the
// writers take the folders in turn. Failures are reported through gtest.
void kill_soak(const KillSoak& soak, KillSoakResult* result);
void print_kill_soak(const char* what, const KillSoak& soak, const KillSoakResult& result);
