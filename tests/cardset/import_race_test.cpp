// `cardset import` beside other programs on the same cards: an update that
// another program's change of the same card meets half-way, several imports
// of one file started at once, and an import killed part way and run again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <regex>
#include <set>

#include "cardset.h"
#include "isam.h"
#include "os.h"
#include "set_fixture.h"

namespace {

void set_text(char* field, size_t width, const char* text) {
  std::memset(field, ' ', width - 1);
  std::memcpy(field, text, std::strlen(text));
  field[width - 1] = '\0';
}

std::string text_of(const char* field, size_t width) {
  std::string s(field, width - 1);
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

// The update of a card at the end of a long import, while another program
// changes another field of that card: the import starts its update from the
// card as it is then, so both changes stay. The other program's change is
// made while the import is half-way through writing its first new card,
// long after it started and long before it reaches the update.
TEST(ImportRaces, UpdateKeepsWhatAnotherProgramChangedMeanwhile) {
  TempDir tmp;
  std::string dir = tmp.path + "/set";
  ASSERT_EQ(run_cardset({"init", dir}).status, 0);
  ts_write_file(tmp.path + "/ann.csv",
                "first_name,last_name,city,email\r\nAnn,Lee,Ottawa,old@x.example\r\n");
  ASSERT_EQ(run_cardset({"import", dir, tmp.path + "/ann.csv"}).status, 0);
  std::string csv = "first_name,last_name,email\r\n";
  for (int i = 0; i < 50; ++i) csv += "New" + std::to_string(i) + ",Card,n@x.example\r\n";
  csv += "Ann,Lee,new@x.example\r\n";
  std::string file = tmp.path + "/long.csv", log = tmp.path + "/import.log";
  ts_write_file(file, csv);

  int paused[2], resume[2];
  ASSERT_EQ(pipe(paused), 0);
  ASSERT_EQ(pipe(resume), 0);
  pid_t child = fork();
  if (child == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    os_fault_install();
    // The set holds Ann's card at the first slot; the first new card goes
    // to the second.
    os_fault_pause_write(2 * int64_t(sizeof(CardRecord)), sizeof(CardRecord), paused[1], resume[0]);
    std::vector<std::string> args{"cardset", "import", "--update", dir, file};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    _exit(cs_main(int(argv.size()), argv.data()));
  }
  char c;
  ASSERT_EQ(read(paused[0], &c, 1), 1) << ts_read_file(log);

  // The other program: Ann's city, through the engine, as the card program
  // changes a card.
  std::string param = dir + "/ORVANE.DDL";
  ASSERT_EQ(isam_open(param.c_str()), 0);
  static CardRecord ann;
  ASSERT_EQ(isam_lock(ISAM_LOCK_ON_CHECKED), 0);
  ASSERT_EQ(isam_read_first(CARD_INDEX, &ann), 0);
  set_text(ann.city, sizeof ann.city, "Kingston");
  EXPECT_EQ(isam_rewrite_record(CARD_DATA_FILE, &ann), 0);
  isam_lock(ISAM_LOCK_OFF);
  ASSERT_EQ(isam_close(), 0);

  ASSERT_EQ(write(resume[1], "R", 1), 1);
  ChildRun run = ts_wait_child(child);
  std::string output = ts_read_file(log);
  EXPECT_EQ(run.status, 0) << output;
  EXPECT_NE(output.find("50 cards added, 1 updated"), std::string::npos) << output;

  CardMap cards;
  std::string error;
  ASSERT_TRUE(read_set(dir, &cards, &error)) << error;
  EXPECT_EQ(cards.size(), 51u);
  bool seen = false;
  for (const auto& [key, bytes] : cards) {
    const CardRecord& card = *reinterpret_cast<const CardRecord*>(bytes.data());
    if (text_of(card.first_name, sizeof card.first_name) != "Ann") continue;
    seen = true;
    EXPECT_EQ(text_of(card.city, sizeof card.city), "Kingston");
    EXPECT_EQ(text_of(card.email, sizeof card.email), "new@x.example");
  }
  EXPECT_TRUE(seen);
  for (int fd : {paused[0], paused[1], resume[0], resume[1]}) close(fd);
}

// `cardset import DIR FILE` started now in a process of its own, held back
// until the gate (a pipe) closes; its output goes to log.
pid_t start_import(const std::string& dir, const std::string& file, const std::string& log,
                   const int gate[2]) {
  std::string program = cardset_path();
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    close(gate[1]);
    char c;
    if (read(gate[0], &c, 1) != 0) _exit(126);
    execl(program.c_str(), program.c_str(), "import", dir.c_str(), file.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Several imports of one file at once: every card is in the set once, and
// what the imports added and found present adds up to the file.
TEST(ImportRaces, ImportsOfOneFileAtOnceAddEachCardOnce) {
  const int cards = 200, rounds = 10;
  TempDir tmp;
  // Names that share the four letters a key takes of them, and some the
  // whole names.
  std::string csv = "First Name,Last Name,E-mail Address\r\n";
  for (int i = 0; i < cards; ++i)
    csv += "Twin" + std::to_string(i % 50) + ",Race" + std::to_string(i % 7) + ",t" +
           std::to_string(i) + "@x.example\r\n";
  std::string file = tmp.path + "/cards.csv";
  ts_write_file(file, csv);
  const std::regex summary("([0-9]+) cards? added, 0 updated, ([0-9]+) already present, 0 refused");
  for (int imports : {2, 4}) {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(std::to_string(imports) + " imports, round " + std::to_string(round));
      std::string dir = tmp.path + "/set" + std::to_string(imports) + "-" + std::to_string(round);
      ASSERT_EQ(run_cardset({"init", dir}).status, 0);
      int gate[2];
      ASSERT_EQ(pipe(gate), 0);
      std::vector<pid_t> pids;
      for (int k = 0; k < imports; ++k)
        pids.push_back(start_import(dir, file, dir + ".log" + std::to_string(k), gate));
      close(gate[0]);
      close(gate[1]);  // all start at once
      long added = 0;
      for (int k = 0; k < imports; ++k) {
        int status = ts_wait_child(pids[size_t(k)]).status;
        std::string out = ts_read_file(dir + ".log" + std::to_string(k));
        EXPECT_EQ(status, 0) << out;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, summary)) << out;
        added += std::stol(m[1]);
        EXPECT_EQ(std::stol(m[1]) + std::stol(m[2]), cards) << out;
      }
      EXPECT_EQ(added, cards);
      CardMap set;
      std::string error;
      ASSERT_TRUE(read_set(dir, &set, &error)) << error;
      std::set<std::string> mails;
      for (const auto& [key, bytes] : set) mails.insert(bytes.substr(offsetof(CardRecord, email)));
      EXPECT_EQ(set.size(), size_t(cards));
      EXPECT_EQ(mails.size(), size_t(cards));
      if (HasFailure()) return;
    }
  }
}

// The keys an index file's header counts, as another program reads it.
long keys_counted(const std::string& index) {
  std::string header = ts_read_file(index).substr(0, 64);
  if (header.size() < 24) return 0;
  int32_t count;
  std::memcpy(&count, header.data() + 20, 4);
  return count;
}

// An import killed part way, at several points: the batches committed before
// are in the set, check finds nothing that rebuild does not repair, and the
// same import run again adds only the cards that are missing, each once.
TEST(ImportRaces, AnImportKilledPartWayAndRunAgainAddsOnlyWhatIsMissing) {
  const int cards = 3000;
  TempDir tmp;
  std::string csv = "First Name,Last Name,E-mail Address\r\n";
  for (int i = 0; i < cards; ++i)
    csv += "Kill" + std::to_string(i % 90) + ",Mid" + std::to_string(i % 11) + ",k" +
           std::to_string(i) + "@x.example\r\n";
  std::string file = tmp.path + "/cards.csv";
  ts_write_file(file, csv);
  const std::regex summary("([0-9]+) cards? added, 0 updated, ([0-9]+) already present, 0 refused");
  for (long kill_after : {1L, 500L, 2000L}) {
    SCOPED_TRACE("killed after " + std::to_string(kill_after) + " keys");
    std::string dir = tmp.path + "/set" + std::to_string(kill_after);
    ASSERT_EQ(run_cardset({"init", dir}).status, 0);
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t pid = start_import(dir, file, dir + ".log", gate);
    close(gate[0]);
    close(gate[1]);
    int status = 0;
    while (keys_counted(dir + "/CARDS.IDX") < kill_after && waitpid(pid, &status, WNOHANG) == 0)
      usleep(200);
    kill(pid, SIGKILL);
    ChildRun killed = ts_wait_child(pid);
    ASSERT_EQ(killed.signal, SIGKILL) << "the import ended first: " << ts_read_file(dir + ".log");

    CardMap before;
    std::string error;
    ASSERT_TRUE(read_set(dir, &before, &error)) << error;
    // Keys counted are in the set but for those of the batch under way.
    EXPECT_GE(long(before.size()) + ISAM_BATCH_RECORDS, kill_after);
    std::set<std::string> findings;
    ASSERT_EQ(check_leftovers(dir, &findings), "");
    ChildRun rebuilt = run_cardset({"rebuild", dir});
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.output;
    // Rebuild keeps every card the kill left readable, and may bring back
    // cards of the batch cut off, each whole (the import below finds them).
    CardMap after_rebuild;
    ASSERT_TRUE(read_set(dir, &after_rebuild, &error)) << error;
    for (const auto& [key, bytes] : before) EXPECT_EQ(after_rebuild[key], bytes) << key_text(key);

    ChildRun again = run_cardset({"import", dir, file});
    EXPECT_EQ(again.status, 0) << again.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(again.output, m, summary)) << again.output;
    EXPECT_EQ(std::stol(m[2]), long(after_rebuild.size())) << again.output;
    EXPECT_EQ(std::stol(m[1]) + std::stol(m[2]), cards) << again.output;
    CardMap set;
    ASSERT_TRUE(read_set(dir, &set, &error)) << error;
    std::set<std::string> mails;
    for (const auto& [key, bytes] : set) mails.insert(bytes.substr(offsetof(CardRecord, email)));
    EXPECT_EQ(set.size(), size_t(cards));
    EXPECT_EQ(mails.size(), size_t(cards));
    EXPECT_EQ(run_cardset({"check", dir}).status, 0);
  }
}

// An import told to stop by a signal part way stores the batch it holds and
// says where it stopped: every card up to that line is in the set, check
// finds it clean, and the same import run again adds the rest.
TEST(ImportRaces, AnImportStoppedByASignalSaysHowFarItGot) {
  const int cards = 3000;
  TempDir tmp;
  std::string csv = "First Name,Last Name,E-mail Address\r\n";
  for (int i = 0; i < cards; ++i)
    csv += "Stop" + std::to_string(i % 90) + ",Sig" + std::to_string(i % 11) + ",s" +
           std::to_string(i) + "@x.example\r\n";
  std::string file = tmp.path + "/cards.csv";
  ts_write_file(file, csv);
  const std::regex summary(
      "([0-9]+) cards? added, 0 updated, ([0-9]+) already present, 0 refused.*stopped at line "
      "([0-9]+)");
  const std::regex again_summary("([0-9]+) cards? added, 0 updated, ([0-9]+) already present");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    std::string dir = tmp.path + "/set" + std::to_string(sig);
    ASSERT_EQ(run_cardset({"init", dir}).status, 0);
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t pid = start_import(dir, file, dir + ".log", gate);
    close(gate[0]);
    close(gate[1]);
    int status = 0;
    while (keys_counted(dir + "/CARDS.IDX") < 300 && waitpid(pid, &status, WNOHANG) == 0)
      usleep(200);
    kill(pid, sig);
    ChildRun stopped = ts_wait_child(pid);
    std::string out = ts_read_file(dir + ".log");
    EXPECT_EQ(stopped.status, 1) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, summary)) << out;
    long added = std::stol(m[1]), line = std::stol(m[3]);
    EXPECT_EQ(added, line - 1) << out;  // a card a line after the header
    CardMap set;
    std::string error;
    ASSERT_TRUE(read_set(dir, &set, &error)) << error;
    EXPECT_EQ(long(set.size()), added);
    CheckResult c = check_set(dir);
    EXPECT_EQ(c.status, 0) << c.output;

    ChildRun again = run_cardset({"import", dir, file});
    EXPECT_EQ(again.status, 0) << again.output;
    ASSERT_TRUE(std::regex_search(again.output, m, again_summary)) << again.output;
    EXPECT_EQ(std::stol(m[1]), cards - added) << again.output;
    EXPECT_EQ(std::stol(m[2]), added) << again.output;
  }
}

}  // namespace
