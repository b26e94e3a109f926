// The shared-key kill soak on one local folder.
#include <gtest/gtest.h>

#include "shared_kill.h"

namespace {

TEST(SharedKeyKills, EveryKeyHoldsItsLastAcknowledgedChange) {
  TempDir tmp;
  KillSoak soak{{tmp.path + "/set"},
                tmp.path,
                stress_mode() ? 6 : 3,
                stress_mode() ? 200 : 8,
                24 /* few keys: writers meet on them all the time */,
                30,
                0,
                {},
                {}};
  make_card_set(soak.dirs[0], 128);  // small nodes: splits all the time
  KillSoakResult result;
  kill_soak(soak, &result);
  print_kill_soak("shared-key kill rounds", soak, result);
  EXPECT_GT(result.acknowledged, soak.rounds);
}

}  // namespace
