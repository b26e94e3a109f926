// A real full disk: a small tmpfs, mounted by the test (as root; skipped
// otherwise), filled by `cardset import` until a write fails. The import must
// stop with the disk-full code, not a fatal stop, and leave a set that check
// finds clean, that holds every card the import counted, and that rebuild
// repairs once there is room again.
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "card_text.h"
#include "isam.h"
#include "set_fixture.h"

namespace {

namespace fs = std::filesystem;

// A tmpfs of the given size at a new directory, unmounted with the object.
struct SmallDisk {
  TempDir dir{"orvane-full"};
  std::string path;  // dir.path once mounted
  bool mounted = false;
  std::string why;  // when not mounted
  explicit SmallDisk(const char* size) {
    if (geteuid() != 0) {
      why = "needs root to mount a tmpfs";
      return;
    }
    if (dir.path.empty()) {
      why = "mkdtemp failed";
      return;
    }
    std::string options = std::string("size=") + size + ",mode=0755";
    mounted = mount("tmpfs", dir.path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (mounted)
      path = dir.path;
    else
      why = std::string("mount failed: ") + std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted) umount2(dir.path.c_str(), MNT_DETACH);
  }
};

long cards_added(const std::string& output) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex("(\\d+) cards? added"))) return -1;
  return std::stol(m[1]);
}

long cards_in(const std::string& dir) {
  CardMap cards;
  std::string error;
  if (!read_set(dir, &cards, &error)) {
    ADD_FAILURE() << error;
    return -1;
  }
  return long(cards.size());
}

TEST(FullDisk, ImportUntilFullThenCheckAndRebuild) {
  SmallDisk disk("320k");
  if (!disk.mounted) GTEST_SKIP() << "no small disk for this test: " << disk.why;
  std::string set = disk.path + "/set";
  ChildRun r = run_cardset({"init", set});
  ASSERT_EQ(r.status, 0) << r.output;
  // Room that is given back later, for rebuild's new index.
  std::string filler = disk.path + "/filler";
  std::ofstream(filler) << std::string(64 * 1024, 'f');

  TempDir outside;
  std::string csv;
  csv_put_header(&csv);
  for (int i = 0; i < 3000; ++i) csv_put_card(&csv, test_card(i % 50, uint16_t(i), i));
  std::string file = outside.path + "/cards.csv";
  std::ofstream(file, std::ios::binary) << csv;

  r = run_cardset({"import", set, file});
  EXPECT_EQ(r.status, 1) << r.output;  // refused, not a fatal stop or a signal
  EXPECT_EQ(r.output.find("Fatal"), std::string::npos) << r.output;
  long added = cards_added(r.output);
  ASSERT_GT(added, 100) << r.output;
  ASSERT_LT(added, 3000) << r.output;
  // More adds on the full disk are refused with the disk-full code, once the
  // slots that the import's last batch gave back are taken.
  ASSERT_EQ(isam_open((set + "/ORVANE.DDL").c_str()), 0);
  int16_t rc = 0;
  for (uint16_t n = 1; rc == 0 && n < 2000; ++n) {
    static CardRecord one_more;  // the engine keeps the address of the current record
    one_more = test_card(98, n, n);
    if ((rc = isam_add_record(CARD_DATA_FILE, &one_more)) == 0) ++added;
  }
  EXPECT_EQ(rc, ERR_WRITE);
  EXPECT_EQ(isam_close(), 0);

  // The full disk left nothing that check calls damage, and every card the
  // import counted is there.
  CheckResult c = check_set(set);
  EXPECT_EQ(c.status, 0) << c.output;
  EXPECT_EQ(cards_in(set), added);

  // A rebuild on the full disk may fail, but leaves the set as it was.
  r = run_cardset({"rebuild", set});
  EXPECT_LT(r.status, 128) << r.output;
  c = check_set(set);
  EXPECT_EQ(c.status, 0) << "after a rebuild on the full disk: " << r.output << c.output;
  EXPECT_EQ(cards_in(set), added);

  // With room again, rebuild succeeds and the set takes cards again.
  fs::remove(filler);
  r = run_cardset({"rebuild", set});
  EXPECT_EQ(r.status, 0) << r.output;
  c = check_set(set);
  EXPECT_EQ(c.status, 0) << c.output;
  EXPECT_EQ(cards_in(set), added);
  std::string few;
  csv_put_header(&few);
  for (int i = 0; i < 5; ++i) csv_put_card(&few, test_card(99, uint16_t(i), i));
  std::ofstream(file, std::ios::binary | std::ios::trunc) << few;
  r = run_cardset({"import", set, file});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(cards_in(set), added + 5);
}

}  // namespace
