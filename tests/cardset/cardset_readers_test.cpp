// Exports side by side and beside writers, each a process of its own through
// the real `cardset export`: no reader may fail because of another, and
// every export of an unchanged set must give the same file.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "engine.h"
#include "isam.h"
#include "set_fixture.h"

namespace {

constexpr int SET_CARDS = 3000;

constexpr uid_t NOBODY = 65534;

// Who runs a command: the test's user; nobody, a user of no group of the
// set's files (as root); or root bound by the files' modes as their owner is,
// without the rights to override them.
enum class RunAs { self, nobody, owner };

// Becomes who in a child before it runs a program; false when it cannot.
bool become(RunAs who) {
  if (who == RunAs::nobody && getuid() == 0)
    return setgroups(0, nullptr) == 0 && setgid(NOBODY) == 0 && setuid(NOBODY) == 0;
  if (who == RunAs::owner && getuid() == 0) {
    // Dropped from the bounding set, they are gone once the program starts.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  }
  return true;
}

// `program ARGS...` (cardset unless told) started without waiting; its output
// goes to out_path.
pid_t start_cardset(const std::vector<std::string>& args, const std::string& out_path,
                    RunAs who = RunAs::self, const std::string& program = cardset_path()) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) _exit(126);
    dup2(fd, 1);
    dup2(fd, 2);
    if (!become(who)) _exit(125);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

int wait_status(pid_t pid) { return ts_wait_child(pid).status; }

// What the writers and the test share: the changes made, and the request to
// stop, which a writer obeys between two changes.
struct WriterControl {
  std::atomic<long> changes{0};
  std::atomic<bool> stop{false};
};

[[noreturn]] void writer_done() {
  isam_lock(ISAM_LOCK_OFF);
  _exit(isam_close() == 0 ? 0 : 24);
}

// A writer that rewrites random cards with the bytes they hold, each under
// its exclusive lock, until it is stopped: the set never changes, yet every
// card is locked by a writer again and again. A refused lock is tried again.
[[noreturn]] void same_bytes_writer(const std::string& dir, unsigned seed, WriterControl* control) {
  if (isam_open((dir + "/ORVANE.DDL").c_str()) != 0) _exit(20);
  std::mt19937 rng(seed);
  CardRecord current, again;
  while (!control->stop) {
    CardRecord probe = test_card(int(rng() % 7), uint16_t(1 + rng() % SET_CARDS), 0);
    std::string key = card_key_of(probe);
    isam_lock(ISAM_LOCK_OFF);
    if (isam_lock(ISAM_LOCK_ON_CHECKED) != 0) _exit(21);
    int rc = isam_read_eq(CARD_INDEX, key.data(), &current);
    if (rc == ERR_LOCK_DATA || rc == ERR_NOT_FOUND) continue;
    if (rc != 0) _exit(22);
    again = current;
    rc = isam_rewrite_record(CARD_DATA_FILE, &again);
    if (rc != 0 && rc != ERR_LOCK_DATA) _exit(23);
    if (rc == 0) ++control->changes;
  }
  writer_done();
}

// A writer that adds cards of its own among the set's, in key order, and
// deletes each again (trying again while a reader holds it), until it is
// stopped: a reader meets cards that are gone by the time it reads them.
[[noreturn]] void add_delete_writer(const std::string& dir, int w, WriterControl* control) {
  if (isam_open((dir + "/ORVANE.DDL").c_str()) != 0) _exit(20);
  static CardRecord card, as_read;
  for (uint16_t n = 1; !control->stop; n = uint16_t(n % 500 + 1)) {
    card = test_card(10 + w, n, n);
    std::memcpy(card.first_name, "Temp", 4);
    // The slot an add takes may be one a reader still holds for a moment
    // (a card just deleted): refused at once, as a record lock is.
    for (int rc = ERR_LOCK_DATA; rc != 0;) {
      isam_lock(ISAM_LOCK_OFF);
      isam_lock(ISAM_LOCK_ON_CHECKED);
      rc = isam_add_record(CARD_DATA_FILE, &card);
      if (rc != 0 && rc != ERR_LOCK_DATA) {
        std::fprintf(stderr, "writer %d: add gave %d (file %d)\n", w, rc, isam_error_file);
        _exit(22);
      }
    }
    for (int rc = ERR_LOCK_DATA; rc != 0;) {
      isam_lock(ISAM_LOCK_OFF);
      isam_lock(ISAM_LOCK_ON_CHECKED);
      rc = isam_read_eq(CARD_INDEX, card_key_of(card).data(), &as_read);
      if (rc == 0) rc = isam_delete_record(CARD_DATA_FILE);
      if (rc != 0 && rc != ERR_LOCK_DATA) {
        std::fprintf(stderr, "writer %d: delete gave %d (file %d)\n", w, rc, isam_error_file);
        _exit(23);
      }
    }
    ++control->changes;
  }
  writer_done();
}

// The lines of an export without those of the writers' passing cards.
std::string without_passing_cards(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find("Temp") == std::string::npos) out += line + "\n";
  return out;
}

class Readers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_ = new TempDir;
    make_card_set(set_->path, 2048);
    ASSERT_EQ(isam_open((set_->path + "/ORVANE.DDL").c_str()), 0);
    for (int i = 1; i <= SET_CARDS; ++i) {
      CardRecord c = test_card(i % 7, uint16_t(i), i);
      ASSERT_EQ(isam_add_record(CARD_DATA_FILE, &c), 0) << i;
    }
    ASSERT_EQ(isam_close(), 0);
    isam_lock(ISAM_LOCK_OFF);
    // What an export alone gives, in both of the loops that export.
    TempDir alone;
    for (const char* layout : {"comma", "csv"}) {
      std::string out = alone.path + "/" + layout;
      ChildRun r = run_cardset({"export", set_->path, "--layout", layout, "-o", out});
      ASSERT_EQ(r.status, 0) << r.output;
      alone_[layout] = ts_read_file(out);
      ASSERT_GT(alone_[layout].size(), size_t(SET_CARDS) * 50);
    }
  }
  static void TearDownTestSuite() {
    delete set_;
    set_ = nullptr;
  }

  // Runs `exports` exports at once (comma and csv by turns), beside
  // `writers` writers; every one must succeed with the file of an export
  // alone (the writers' passing cards left out). Rounds repeat it, as a
  // conflict needs the timing to meet.
  void exports_beside(int exports, int writers, int rounds, bool passing_cards = false) {
    TempDir out;
    void* shared = mmap(nullptr, sizeof(WriterControl), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* control = new (shared) WriterControl;
    for (int round = 0; round < rounds; ++round) {
      control->stop = false;
      std::vector<pid_t> writer_pids;
      for (int w = 0; w < writers; ++w) {
        pid_t pid = fork();
        if (pid == 0 && passing_cards) add_delete_writer(set_->path, w, control);
        if (pid == 0) same_bytes_writer(set_->path, unsigned(round * 31 + w), control);
        writer_pids.push_back(pid);
      }
      std::vector<pid_t> pids;
      for (int e = 0; e < exports; ++e) {
        const char* layout = e % 2 ? "csv" : "comma";
        std::string file = out.path + "/" + std::to_string(e) + "." + layout;
        pids.push_back(start_cardset({"export", set_->path, "--layout", layout, "-o", file},
                                     out.path + "/" + std::to_string(e) + ".log"));
      }
      for (int e = 0; e < exports; ++e) {
        const char* layout = e % 2 ? "csv" : "comma";
        std::string name = out.path + "/" + std::to_string(e);
        EXPECT_EQ(wait_status(pids[size_t(e)]), 0)
            << "round " << round << ", export " << e << ": " << ts_read_file(name + ".log");
        std::string text = ts_read_file(name + "." + layout);
        if (passing_cards) text = without_passing_cards(text);
        EXPECT_TRUE(text == alone_[layout])
            << "round " << round << ", export " << e << " gave another file";
      }
      control->stop = true;
      for (pid_t pid : writer_pids)
        EXPECT_EQ(wait_status(pid), 0) << "a writer stopped on an error";
      if (HasFailure()) break;
    }
    // The writers did write while the exports read.
    if (writers > 0) {
      EXPECT_GT(control->changes.load(), 0);
    }
    munmap(shared, sizeof(WriterControl));
    if (HasFailure()) return;
    // The writers left the set as it was.
    CheckResult c = check_set(set_->path);
    EXPECT_EQ(c.status, 0) << c.output;
  }

  static TempDir* set_;
  static std::map<std::string, std::string> alone_;
};
TempDir* Readers::set_ = nullptr;
std::map<std::string, std::string> Readers::alone_;

TEST_F(Readers, EightExportsSideBySide) { exports_beside(8, 0, stress_mode() ? 20 : 3); }

TEST_F(Readers, FourExportsBesideThreeWriters) { exports_beside(4, 3, stress_mode() ? 20 : 2); }

// Cards deleted between the search and the read are passed over, not an
// error: the export goes on from the same key.
TEST_F(Readers, ExportsBesideWritersThatAddAndDelete) {
  exports_beside(4, 3, stress_mode() ? 20 : 2, true);
}

// The fields a version writer stamps, as columns of the csv layout: company,
// the streets, city, the notes and e-mail, which lie across the record
// from byte 81 to its end.
constexpr int STAMPED_COLUMNS[] = {2, 3, 4, 5, 6, 15, 16, 17};

std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> fields(1);
  for (char c : line) {
    if (c == ',')
      fields.emplace_back();
    else if (c != '"' && c != '\r')
      fields.back() += c;
  }
  return fields;
}

// A writer that rewrites random cards with new contents under the same key:
// every stamped field of one version holds the same stamp, so a card read
// half of one version and half of another shows two stamps.
[[noreturn]] void version_writer(const std::string& dir, int w, WriterControl* control) {
  if (isam_open((dir + "/ORVANE.DDL").c_str()) != 0) _exit(20);
  std::mt19937 rng(unsigned(w) * 7919u);
  static CardRecord current, next;
  for (long serial = 1; !control->stop; ++serial) {
    CardRecord probe = test_card(int(rng() % 7), uint16_t(1 + rng() % SET_CARDS), 0);
    isam_lock(ISAM_LOCK_OFF);
    if (isam_lock(ISAM_LOCK_ON_CHECKED) != 0) _exit(21);
    int rc = isam_read_eq(CARD_INDEX, card_key_of(probe).data(), &current);
    if (rc == ERR_LOCK_DATA || rc == ERR_NOT_FOUND) continue;
    if (rc != 0) _exit(22);
    next = current;
    char stamp[40] = {};
    std::snprintf(stamp, sizeof stamp, "V%d-%ld", w, serial % 100000000);
    for (char* f : {next.company, next.street_1, next.street_2, next.city, next.street_3})
      std::memcpy(f, stamp, 20);
    for (char* f : {next.notes_1, next.notes_2, next.email}) std::memcpy(f, stamp, 40);
    rc = isam_rewrite_record(CARD_DATA_FILE, &next);
    if (rc != 0 && rc != ERR_LOCK_DATA && rc != ERR_RECORD_CHANGED) _exit(23);
    if (rc == 0) ++control->changes;
  }
  writer_done();
}

// "" when an export beside version writers holds every card of the set once,
// in key order, each as it was first or as one whole version a writer
// stored; else the first line that is neither. Cards read as a writer's
// version are counted in *stamped.
std::string versions_fault(const std::string& exported, const std::string& alone, long* stamped) {
  std::istringstream got(exported), was(alone);
  std::string a, b;
  for (int n = 1; std::getline(was, b); ++n) {
    if (!std::getline(got, a)) return "ends before line " + std::to_string(n);
    if (a == b) continue;
    std::vector<std::string> fa = csv_fields(a), fb = csv_fields(b);
    if (fa.size() != fb.size()) return "line " + std::to_string(n) + ": " + a;
    ++*stamped;
    const std::string& stamp = fa[STAMPED_COLUMNS[0]];
    for (size_t i = 0; i < fa.size(); ++i) {
      bool stamped_column = std::find(std::begin(STAMPED_COLUMNS), std::end(STAMPED_COLUMNS),
                                      int(i)) != std::end(STAMPED_COLUMNS);
      if (stamped_column ? fa[i] != stamp || stamp[0] != 'V' : fa[i] != fb[i])
        return "line " + std::to_string(n) + ": " + a;
    }
  }
  return std::getline(got, a) ? "more lines than cards: " + a : "";
}

// Writers that change what cards hold, beside exports: each card exported
// once, in key order, as a version that was stored whole.
TEST_F(Readers, ExportsBesideWritersThatChangeCardsGiveStoredVersions) {
  TempDir copy, out;
  copy_set(set_->path, copy.path);
  void* shared = mmap(nullptr, sizeof(WriterControl), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* control = new (shared) WriterControl;
  std::vector<pid_t> writers;
  long stamped = 0;
  for (int w = 0; w < 3; ++w) {
    pid_t pid = fork();
    if (pid == 0) version_writer(copy.path, w, control);
    writers.push_back(pid);
  }
  for (int round = 0; round < (stress_mode() ? 40 : 4) && !HasFailure(); ++round) {
    std::vector<pid_t> pids;
    for (int e = 0; e < 4; ++e) {
      std::string name = out.path + "/" + std::to_string(e);
      pids.push_back(start_cardset({"export", copy.path, "--layout", "csv", "-o", name + ".csv"},
                                   name + ".log"));
    }
    for (int e = 0; e < 4; ++e) {
      std::string name = out.path + "/" + std::to_string(e);
      EXPECT_EQ(wait_status(pids[size_t(e)]), 0) << ts_read_file(name + ".log");
      EXPECT_EQ(versions_fault(ts_read_file(name + ".csv"), alone_["csv"], &stamped), "")
          << "round " << round << ", export " << e;
    }
  }
  control->stop = true;
  for (pid_t pid : writers) EXPECT_EQ(wait_status(pid), 0) << "a writer stopped on an error";
  // The exports did meet the writers' versions.
  EXPECT_GT(stamped, 0);
  munmap(shared, sizeof(WriterControl));
  CheckResult c = check_set(copy.path);
  EXPECT_EQ(c.status, 0) << c.output;
}

// A child holding what `hold` takes (false: it could not), until the test
// lets it go: then `finish`, and it leaves the set.
struct Holder {
  pid_t pid = -1;
  int ready = -1;  // the test's ends of the two pipes
  int go = -1;
};

Holder start_holder(const std::function<bool()>& hold, const std::function<void()>& finish) {
  int ready[2], go[2];
  if (pipe(ready) != 0) return {};
  if (pipe(go) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(go[1]);
    char c = hold() ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1 || c != 'y') _exit(20);
    if (read(go[0], &c, 1) < 0) _exit(21);
    finish();
    writer_done();
  }
  close(ready[1]);
  close(go[0]);
  return {pid, ready[0], go[1]};
}

bool holder_ready(const Holder& h) {
  char c = 0;
  return h.pid > 0 && read(h.ready, &c, 1) == 1 && c == 'y';
}

// Lets the holder go; its exit status.
int holder_end(const Holder& h) {
  if (write(h.go, "x", 1) != 1) return -1;
  int status = wait_status(h.pid);
  close(h.ready);
  close(h.go);
  return status;
}

// A program that keeps cards locked while its user edits them: exports and
// the check read them as last written, without waiting.
TEST_F(Readers, ExportsAndCheckFinishBesideCardsBeingEdited) {
  Holder editor = start_holder(
      [] {
        // The first card, one in the middle and the last.
        static CardRecord held;
        if (isam_open((set_->path + "/ORVANE.DDL").c_str()) != 0 ||
            isam_lock(ISAM_LOCK_ON_CHECKED) != 0)
          return false;
        for (int i : {7, SET_CARDS / 2, SET_CARDS - 6}) {
          CardRecord probe = test_card(i % 7, uint16_t(i), 0);
          if (isam_read_eq(CARD_INDEX, card_key_of(probe).data(), &held) != 0) return false;
        }
        return true;
      },
      [] {});
  ASSERT_TRUE(holder_ready(editor)) << "the editor could not lock its cards";
  TempDir out;
  for (const char* layout : {"comma", "csv"}) {
    std::string file = out.path + "/cards." + layout;
    ChildRun r = run_cardset({"export", set_->path, "--layout", layout, "-o", file});
    EXPECT_EQ(r.status, 0) << layout << ": " << r.output;
    EXPECT_TRUE(ts_read_file(file) == alone_[layout]) << layout << " gave another file";
  }
  CheckResult check = check_set(set_->path);
  EXPECT_EQ(check.status, 0) << check.output;
  // Every export ran while the editor held its cards.
  EXPECT_EQ(waitpid(editor.pid, nullptr, WNOHANG), 0);
  EXPECT_EQ(holder_end(editor), 0);
}

// A card whose record no longer builds its key while a writer holds it is
// a change under way: the export waits for the writer to finish it and
// exports the card as then written, instead of calling it damaged.
TEST_F(Readers, ExportWaitsOutAChangeUnderWay) {
  TempDir copy, out;
  copy_set(set_->path, copy.path);
  static CardRecord held;
  static int fd = -1;
  static off_t name = 0;
  Holder writer = start_holder(
      [&] {
        CardRecord probe = test_card(SET_CARDS / 2 % 7, uint16_t(SET_CARDS / 2), 0);
        if (isam_open((copy.path + "/ORVANE.DDL").c_str()) != 0 ||
            isam_lock(ISAM_LOCK_ON_CHECKED) != 0 ||
            isam_read_eq(CARD_INDEX, card_key_of(probe).data(), &held) != 0)
          return false;
        // Half-way through the change: the last name written, not yet the rest.
        fd = open((copy.path + "/CARDS.DAT").c_str(), O_RDWR | O_CLOEXEC);
        name = off_t(isam_current_position(CARD_DATA_FILE)) + 2;
        return fd >= 0 && pwrite(fd, "#", 1, name) == 1;
      },
      [] {
        if (pwrite(fd, held.last_name, 1, name) != 1) _exit(23);
        close(fd);
      });
  ASSERT_TRUE(holder_ready(writer));
  pid_t exporter = start_cardset(
      {"export", copy.path, "--layout", "comma", "-o", out.path + "/cards.txt"}, out.path + "/log");
  // Long enough for the export to reach the card, well within its wait.
  usleep(500 * 1000);
  EXPECT_EQ(holder_end(writer), 0);
  EXPECT_EQ(wait_status(exporter), 0) << ts_read_file(out.path + "/log");
  EXPECT_TRUE(ts_read_file(out.path + "/cards.txt") == alone_["comma"]);
}

// Whether nobody may run program, read the set in dir and write in out: a
// clone in a folder others may not enter keeps nobody from the build.
bool nobody_reaches(const std::string& program, const std::string& dir, const std::string& out) {
  return user_may(NOBODY, NOBODY, program, X_OK) && user_may(NOBODY, NOBODY, dir, R_OK | X_OK) &&
         user_may(NOBODY, NOBODY, out, W_OK | X_OK);
}

// A user who may only read the files: every command that only reads opens
// the set for reading and reads it whole. As root the commands run as
// nobody, from a copy of the program that nobody may run; where nobody
// cannot reach the scratch folder, and for any other user, they run as the
// files' owner with the files and their folder made read-only.
TEST_F(Readers, AUserWhoMayOnlyReadTheFilesReadsThem) {
  TempDir copy, out, bin;
  copy_set(set_->path, copy.path);
  ASSERT_EQ(chmod(copy.path.c_str(), 0755), 0);
  ASSERT_EQ(chmod(out.path.c_str(), 0777), 0);
  for (const char* f : {"ORVANE.DDL", "CARDS.DAT", "CARDS.IDX", "LOCKS.DAT"})
    ASSERT_EQ(chmod((copy.path + "/" + f).c_str(), 0444), 0);
  std::string program = cardset_path();
  RunAs who = RunAs::owner;
  if (getuid() == 0) {
    std::string copied = bin.path + "/cardset";
    std::error_code error;
    std::filesystem::copy_file(program, copied, error);
    ASSERT_FALSE(error) << "cannot copy " << program << ": " << error.message();
    ASSERT_EQ(chmod(bin.path.c_str(), 0755), 0);
    if (nobody_reaches(copied, copy.path, out.path)) {
      who = RunAs::nobody;
      program = copied;
    } else {
      std::printf("nobody cannot reach %s: the commands run as root bound by the files' modes\n",
                  bin.path.c_str());
    }
  }
  if (who == RunAs::owner) {
    ASSERT_EQ(chmod(copy.path.c_str(), 0555), 0);
  }
  struct Command {
    std::vector<std::string> args;
  } const commands[] = {
      {{"export", copy.path, "--layout", "comma", "-o", out.path + "/cards.txt"}},
      {{"check", copy.path}},
      {{"stats", copy.path}},
      {{"dump", copy.path, "1"}},
  };
  for (const Command& c : commands) {
    std::string log = out.path + "/" + c.args[0] + ".log";
    EXPECT_EQ(wait_status(start_cardset(c.args, log, who, program)), 0)
        << c.args[0] << ": " << ts_read_file(log);
  }
  EXPECT_TRUE(ts_read_file(out.path + "/cards.txt") == alone_["comma"]);
  // Reading changed nothing: not even the open mode in the headers.
  for (const char* f : {"CARDS.DAT", "CARDS.IDX", "LOCKS.DAT"})
    EXPECT_EQ(ts_read_file(copy.path + "/" + f), ts_read_file(set_->path + "/" + f)) << f;
  EXPECT_EQ(chmod(copy.path.c_str(), 0755), 0);  // for its removal by any user
}

}  // namespace
