// What the test programs share beside their own fixtures: a temporary
// directory, a child process with its output and how it ended, whole files,
// and waiting for something another process does.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Where a temporary directory is made.
enum class TempPlace {
  disk,    // under $TMPDIR, else /tmp
  memory,  // under /dev/shm where it can be made there, else as disk: the
           // record operations flush every change, and on a disk the
           // flushes rather than the work would take the time of a test
};

// A new empty directory NAME-XXXXXX, removed with all it holds when the
// object goes; path is "" when none could be made.
struct TempDir {
  std::string path;
  explicit TempDir(const char* name = "orvane-test", TempPlace place = TempPlace::disk);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// How a child process ended and what it wrote.
struct ChildRun {
  int status;  // exit code, 128 + the signal that ended it, or -1 when
               // it could not be started (output then says why)
  int signal;  // the signal that ended it; 0 when it exited
  std::string output;
};

// Runs the program argv[0] with argv and waits for it; output is its
// standard output and standard error together.
ChildRun ts_run_program(const std::vector<std::string>& argv);

// Runs f in a forked child and waits for it; the child's exit code is what f
// returns, and output is what it wrote on standard output (where the engine's
// fatal stop writes too). Standard output is flushed before the fork.
ChildRun ts_run_in_child(const std::function<int()>& f);

// f in a forked child that runs beside the caller, its exit code what f
// returns; -1 when it could not be started. ts_wait_child waits for it and
// tells how it ended (output stays empty).
pid_t ts_start_child(const std::function<int()>& f);
ChildRun ts_wait_child(pid_t pid);

// The whole of a file ("" when it cannot be read), and a file made of bytes
// (false when it cannot be written whole).
std::string ts_read_file(const std::string& path);
bool ts_write_file(const std::string& path, const std::string& bytes);

// Text quoted for the shell as one word that expands nothing.
std::string ts_shell_quote(const std::string& text);

// How long a wait for another process lasts before it counts as failed: long
// enough for a sanitized build on a machine busy with other builds, as a wait
// ends as soon as what it waits for happens.
constexpr int TS_WAIT_SECONDS = 60;

// Polls until done() holds; a failure says what was waited for (what) and
// for how long, and what more() tells then, when given.
::testing::AssertionResult ts_wait_until(const std::string& what, const std::function<bool()>& done,
                                         const std::function<std::string()>& more = nullptr,
                                         int seconds = TS_WAIT_SECONDS);
