// Exports replace their files as every file of the set is replaced: a failing
// disk or a power cut at any step (the writes, the file's flush, the rename,
// the folder's flush) leaves at each name the old file or the new one whole,
// and a failure is reported with its cause.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "cs_transfer.h"
#include "os.h"
#include "set_fixture.h"

namespace {

enum class Step { none, write, sync, rename, sync_dir };

struct ReplaceCase {
  const char* name;
  Step step;  // where the disk fails; the power is cut after the command either way
  int error;
  bool folder;  // a vCard folder export, else one file
  bool done;    // the command succeeds and leaves the new files
};
const ReplaceCase replace_cases[] = {
    {"file, nothing fails", Step::none, 0, false, true},
    {"file, a write ENOSPC", Step::write, ENOSPC, false, false},
    {"file, its flush EIO", Step::sync, EIO, false, false},
    {"file, the rename EIO", Step::rename, EIO, false, false},
    {"file, the folder's flush EIO", Step::sync_dir, EIO, false, false},
    {"file, a folder that cannot be flushed", Step::sync_dir, EINVAL, false, true},
    {"folder, nothing fails", Step::none, 0, true, true},
    {"folder, a card's flush EIO", Step::sync, EIO, true, false},
    {"folder, a rename EIO", Step::rename, EIO, true, false},
    {"folder, the folder's flush EIO", Step::sync_dir, EIO, true, false},
};

void arm(Step step, int error) {
  switch (step) {
    case Step::none:
      break;
    case Step::write:
      os_fault_fail_write(1, error, false);
      break;
    case Step::sync:
      os_fault_fail_sync(1, error, false);
      break;
    case Step::rename:
      os_fault_fail_rename(1, error);
      break;
    case Step::sync_dir:
      os_fault_fail_sync_dir(1, error);
      break;
  }
}

// The files of a folder by name, the scratch files of writers too.
std::map<std::string, std::string> folder_files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    files[e.path().filename().string()] = ts_read_file(e.path().string());
  return files;
}

std::vector<std::string> export_args(const std::string& set, const ReplaceCase& c,
                                     const std::string& out) {
  if (c.folder) return {set, "--layout", "vcard", "--dir", out};
  return {set, "--layout", "comma", "-o", out};
}

// The command with the fault armed, then a power cut that loses every write
// not yet flushed; what it wrote on standard error in *messages.
int export_then_power_cut(const std::string& set, const ReplaceCase& c, const std::string& out,
                          const std::string& messages) {
  int err = open(messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0 || dup2(err, 2) < 0) return 99;
  close(err);
  os_fault_install();
  arm(c.step, c.error);
  int status = cs_export(export_args(set, c, out));
  os_fault_crash(std::vector<bool>(os_fault_pending().size(), true));
  os_fault_remove();
  return status;
}

TEST(ReplacedFiles, AnExportLeavesTheOldFileOrTheNewOneWhole) {
  TempDir tmp;
  std::string set = tmp.path + "/set";
  make_base_set(set);
  std::string file_export = tmp.path + "/new.csv", folder_export = tmp.path + "/new";
  ASSERT_EQ(cs_export({set, "--layout", "comma", "-o", file_export}), 0);
  ASSERT_EQ(cs_export({set, "--layout", "vcard", "--dir", folder_export}), 0);
  const std::string new_text = ts_read_file(file_export);
  const auto new_files = folder_files(folder_export);
  ASSERT_GT(new_files.size(), 2u);

  for (const ReplaceCase& c : replace_cases) {
    SCOPED_TRACE(c.name);
    std::string out = tmp.path + (c.folder ? "/cards" : "/cards.csv");
    std::filesystem::remove_all(out);
    const std::string old_text = "the export before\r\n";
    if (!c.folder) {
      ASSERT_TRUE(ts_write_file(out, old_text));
    }
    std::string messages = tmp.path + "/messages";
    ChildRun r = ts_run_in_child([&] { return export_then_power_cut(set, c, out, messages); });
    std::string said = ts_read_file(messages);
    EXPECT_EQ(r.status == 0, c.done) << said;
    if (!c.done) {
      EXPECT_NE(said.find(std::strerror(c.error)), std::string::npos) << said;
    }

    if (!c.folder) {
      std::string now = ts_read_file(out);
      EXPECT_EQ(now, c.step == Step::none || c.step == Step::sync_dir ? new_text : old_text);
      for (const auto& f : folder_files(tmp.path))
        EXPECT_NE(f.first.rfind(".cards.csv.", 0), 0u) << "scratch file left: " << f.first;
      continue;
    }
    auto files = folder_files(out);
    if (c.done || c.step == Step::sync_dir) {
      EXPECT_EQ(files.size(), new_files.size());
    }
    for (const auto& [name, text] : files) {
      EXPECT_NE(name.rfind(".cardset-", 0), 0u) << "scratch file left: " << name;
      if (new_files.count(name) && name[0] != '.') {
        EXPECT_EQ(text, new_files.at(name)) << name;
      }
    }
  }
}

}  // namespace
