// `cardset import` in bounded memory: the heap it holds at its peak stays a
// few times its longest line whatever the size of the file and its lines,
// and an allocation that fails anywhere ends the program with a message,
// the set consistent and the summary saying where it stopped. This program's
// own operator new counts the heap and fails an allocation when told to.
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <regex>

#include <gtest/gtest.h>

#include "card_text.h"
#include "cardset.h"
#include "set_fixture.h"

namespace {

size_t heap_now = 0, heap_peak = 0;
long allocations = 0;
long fail_at = 0;  // the allocation that fails (counted from 1); 0 none

void* allocate(size_t n) {
  if (fail_at > 0 && ++allocations == fail_at) throw std::bad_alloc();
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  heap_now += malloc_usable_size(p);
  heap_peak = std::max(heap_peak, heap_now);
  return p;
}

void release(void* p) {
  if (!p) return;
  heap_now -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace {

// Standard error of this (forked) process into the file path.
void log_to(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 2);
  close(fd);
}

// `cardset import DIR FILE` in this process; with fail > 0 its allocations
// are counted, and the fail-th of them fails.
int import_in_process(const std::string& dir, const std::string& file, long fail = 0) {
  std::vector<std::string> args{"cardset", "import", dir, file};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  allocations = 0;
  fail_at = fail;
  int status = cs_main(int(argv.size()), argv.data());
  fail_at = 0;
  return status;
}

struct ImportMemory : ::testing::Test {
  TempDir tmp;
  std::string dir = tmp.path + "/set";
  void SetUp() override { ASSERT_EQ(run_cardset({"init", dir}).status, 0); }
};

// Files of many ordinary lines and one of many megabytes, in each format:
// the import refuses the long one or leaves its value out, and at no time holds more
// than a few times the longest line it reads.
TEST_F(ImportMemory, PeakHeapStaysWithinAFewLinesWhateverTheFile) {
  const size_t huge = 16 * INPUT_LINE_LIMIT;
  auto repeat = [](const std::string& piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  std::string ordinary_csv = repeat("Ann,Lee,12 King St,Ottawa,ann@x.example\r\n", 40000);
  std::string photo;  // a photo folded as vCard writers fold it
  for (size_t i = 0; i < huge / 75; ++i) photo += " " + std::string(74, 'Q') + "\r\n";
  struct Case {
    const char* name;
    std::string text;
    const char* says;
  } cases[] = {
      {"CSV with a line of commas",
       "first_name,last_name,street_1,city,email\r\n" + ordinary_csv + std::string(huge, ',') +
           "\r\n" + ordinary_csv,
       "line 40002: the line is longer than 1 MiB; line refused"},
      {"UTF-16 CSV with a long line",
       [&] {
         std::string utf8 = "first_name,last_name\n" + repeat("Bo,Ray\n", 40000) + "\"" +
                            std::string(huge, 'x') + "\"\nCy,Ng\n";
         std::string utf16 = "\xFF\xFE";
         for (char c : utf8) utf16 += std::string{c, '\0'};
         return utf16;
       }(),
       "line 40002: the line is longer than 1 MiB; line refused"},
      {"vCards with a photo",
       repeat("BEGIN:VCARD\r\nN:Lee;Ann\r\nEND:VCARD\r\n", 20000) +
           "BEGIN:VCARD\r\nN:Ray;Bo\r\nPHOTO;ENCODING=b:QQ\r\n" + photo + "END:VCARD\r\n",
       "2 cards added, 0 updated, 19999 already present"},
      {"LDIF with a long note",
       repeat("dn: uid=a\ngivenName: Ann\nsn: Lee\n\n", 20000) +
           "dn: uid=b\nsn: Ray\ndescription: " + std::string(huge, 'n') + "\n",
       "line 80001: warning: description of line 80003 is longer than 1 MiB; left out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string set = tmp.path + "/" + c.name;
    ASSERT_EQ(run_cardset({"init", set}).status, 0);
    std::string file = tmp.path + "/in";
    ASSERT_TRUE(ts_write_file(file, c.text));
    size_t size = c.text.size();
    std::string log = tmp.path + "/log";
    pid_t pid = fork();
    if (pid == 0) {
      log_to(log);
      size_t base = heap_now;
      heap_peak = base;
      import_in_process(set, file);
      // The peak above what was held before, in units of 32 KiB, as an exit status carries it.
      _exit(int(std::min<size_t>((heap_peak - base) >> 15, 255)));
    }
    ChildRun run = ts_wait_child(pid);
    std::string output = ts_read_file(log);
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    // In units of 32 KiB: at most 4 MiB, a small part of the file.
    EXPECT_LE(run.status, 128) << output;
    EXPECT_GT(size, size_t(run.status) << 15 << 2);
  }
}

// Every allocation of an import made to fail in turn:
// the program says so and ends with 1, check finds the set clean, and the
// summary, when one is given, says where the import stopped and counts the
// cards that reached the set.
TEST_F(ImportMemory, AFailedAllocationEndsWithAMessageAndTheSetConsistent) {
  std::string csv = "first_name,last_name,email\n";
  for (int i = 0; i < 12; ++i)
    csv += "Card" + std::to_string(i) + ",Mem,m" + std::to_string(i) + "@x.example\n";
  std::string file = tmp.path + "/in.csv";
  ASSERT_TRUE(ts_write_file(file, csv));

  // How many allocations one whole import makes, on a copy of the set.
  std::string spare = tmp.path + "/spare";
  copy_set(dir, spare);
  pid_t pid = fork();
  if (pid == 0) {
    log_to(tmp.path + "/spare.log");
    import_in_process(spare, file, long(1) << 60);
    _exit(int(std::min<long>(allocations, 255)));
  }
  long total = long(ts_wait_child(pid).status);
  ASSERT_GT(total, 0) << ts_read_file(tmp.path + "/spare.log");
  ASSERT_LT(total, 255);

  const std::regex summary(
      "([0-9]+) cards? added, .*; stopped (at line ([0-9]+)|before its first line)");
  long failures = 0;
  for (long n = 1; n <= total + 1; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    std::string set = tmp.path + "/s" + std::to_string(n), log = tmp.path + "/log";
    copy_set(dir, set);
    pid = fork();
    if (pid == 0) {
      log_to(log);
      _exit(import_in_process(set, file, n));
    }
    ChildRun run = ts_wait_child(pid);
    std::string output = ts_read_file(log);
    CardMap cards;
    std::string error;
    ASSERT_TRUE(read_set(set, &cards, &error)) << error;
    ChildRun check = run_cardset({"check", set});
    EXPECT_EQ(check.status, 0) << check.output;
    if (run.status == 0) {
      EXPECT_EQ(cards.size(), 12u) << output;
      continue;
    }
    ++failures;
    EXPECT_EQ(run.status, 1) << output;
    EXPECT_NE(output.find("out of memory"), std::string::npos) << output;
    std::smatch m;
    if (std::regex_search(output, m, summary)) {
      EXPECT_EQ(std::stoul(m[1]), cards.size()) << output;
      EXPECT_LE(m[3].matched ? std::stol(m[3]) : 0, 13) << output;
    } else {
      EXPECT_EQ(output.find(" added, "), std::string::npos) << output;
    }
    std::system(("rm -rf '" + set + "'").c_str());
    if (HasFailure()) return;
  }
  EXPECT_GT(failures, 0);
}

}  // namespace
