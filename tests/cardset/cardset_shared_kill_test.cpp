// The shared-key kill soak on one local folder.
#include <gtest/gtest.h>

#include "shared_kill.h"

namespace {

// Writers on few keys, so that they meet on them all the time, in a set of
// small nodes, which split all the time.
void soak_one_folder(const char* what, bool extended) {
  TempDir tmp;
  KillSoak soak{{tmp.path + "/set"},
                tmp.path,
                stress_mode() ? 6 : 3,
                stress_mode() ? 200 : 8,
                24,
                extended ? 40 : 30,
                0,
                {},
                {},
                extended};
  make_card_set(soak.dirs[0], 128);
  KillSoakResult result;
  kill_soak(soak, &result);
  print_kill_soak(what, soak, result);
  EXPECT_GT(result.acknowledged, soak.rounds);
}

TEST(SharedKeyKills, EveryKeyHoldsItsLastAcknowledgedChange) {
  soak_one_folder("shared-key kill rounds", false);
}

// The same writers through the extended card: each card and its extended
// record change as one, so every card reads with the record of its own
// version, before and after rebuild.
TEST(SharedKeyKills, EveryCardKeepsTheExtendedRecordOfItsVersion) {
  soak_one_folder("shared-key kill rounds with extended records", true);
}

}  // namespace
