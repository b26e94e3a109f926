// What the test programs share beside their own fixtures: a temporary
// directory, a child process with its output and how it ended, and whole files.
#pragma once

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
