// What the commands say when a set cannot be opened: the file system's own
// error rather than the parameter file's name, and that a rebuild is
// running when one holds the set alone.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "isam.h"
#include "isam_admin.h"
#include "set_fixture.h"

namespace {

class OpenWords : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path + "/set";
    make_card_set(dir_, 512);
    csv_ = tmp_.path + "/in.csv";
    ASSERT_TRUE(ts_write_file(csv_, "First name,Last name\nAnn,Bee\n"));
  }
  // Every command that opens the set, reading or changing it.
  std::vector<std::vector<std::string>> commands() const {
    return {{"import", dir_, csv_}, {"export", dir_, "--layout", "csv"},
            {"query", dir_, "ann"}, {"check", dir_},
            {"stats", dir_},        {"rebuild", dir_}};
  }
  TempDir tmp_;
  std::string dir_, csv_;
};

// While a rebuild holds the set alone (as rebuild does, through the engine
// in this process), every other program is told so, not that a file cannot
// be opened.
TEST_F(OpenWords, AProgramStartedDuringARebuildSaysARebuildIsRunning) {
  ASSERT_EQ(isam_open((dir_ + "/ORVANE.DDL").c_str()), 0);
  ASSERT_TRUE(adm_take_set_alone());
  for (const std::vector<std::string>& args : commands()) {
    ChildRun r = run_cardset(args);
    EXPECT_NE(r.status, 0) << args[0];
    EXPECT_NE(r.output.find("a rebuild of the set is running"), std::string::npos)
        << args[0] << ": " << r.output;
  }
  EXPECT_EQ(isam_close(), 0);
  // Once it has ended the set opens as before.
  ChildRun r = run_cardset({"check", dir_});
  EXPECT_EQ(r.status, 0) << r.output;
}

// A file of the set that the file system cannot open: its error is named.
TEST_F(OpenWords, AFileTheFileSystemCannotOpenIsNamedByItsError) {
  const std::string loop = std::strerror(ELOOP);
  for (const char* name : {"ORVANE.DDL", "CARDS.DAT", "CARDS.IDX"}) {
    SCOPED_TRACE(name);
    TempDir t;
    copy_set(dir_, t.path);
    std::string file = t.path + "/" + name;
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(symlink(name, file.c_str()), 0);  // a link to itself: ELOOP
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"check", t.path},
          std::vector<std::string>{"import", t.path, csv_}}) {
      ChildRun r = run_cardset(command);
      EXPECT_NE(r.status, 0) << command[0];
      EXPECT_NE(r.output.find(loop), std::string::npos) << command[0] << ": " << r.output;
      EXPECT_EQ(r.output.find("holds no card file set"), std::string::npos) << r.output;
    }
  }
}

}  // namespace
