// The test programs' temporary directories, child processes and whole files.
#include "test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

std::string ts_make_dir(const std::string& base, const char* name) {
  std::string pattern = base + "/" + name + "-XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : "";
}

// Everything from fd until its end.
std::string ts_read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, size_t(n));
  return text;
}

ChildRun ts_ended(int wait_status) {
  if (WIFEXITED(wait_status)) return {WEXITSTATUS(wait_status), 0, ""};
  return {128 + WTERMSIG(wait_status), WTERMSIG(wait_status), ""};
}

// Forks a child whose standard output (and standard error too when
// with_errors) goes to a pipe; the child runs body and ends with its result.
ChildRun ts_capture(bool with_errors, const std::function<int()>& body) {
  int out[2];
  if (pipe(out) != 0) return {-1, 0, "pipe failed"};
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return {-1, 0, "fork failed"};
  }
  if (pid == 0) {
    close(out[0]);
    dup2(out[1], 1);
    if (with_errors) dup2(out[1], 2);
    close(out[1]);
    int rc = body();
    std::fflush(nullptr);
    _exit(rc);
  }
  close(out[1]);
  std::string text = ts_read_all(out[0]);
  close(out[0]);
  ChildRun r = ts_wait_child(pid);
  r.output = text;
  return r;
}

}  // namespace

TempDir::TempDir(const char* name, TempPlace place) {
  if (place == TempPlace::memory) path = ts_make_dir("/dev/shm", name);
  if (path.empty()) {
    const char* base = std::getenv("TMPDIR");
    path = ts_make_dir(base && *base ? base : "/tmp", name);
  }
}

TempDir::~TempDir() {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

ChildRun ts_run_program(const std::vector<std::string>& argv) {
  return ts_capture(true, [&] {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    return 127;
  });
}

ChildRun ts_run_in_child(const std::function<int()>& f) { return ts_capture(false, f); }

pid_t ts_start_child(const std::function<int()>& f) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = f();
    std::fflush(nullptr);
    _exit(rc);
  }
  return pid;
}

ChildRun ts_wait_child(pid_t pid) {
  if (pid <= 0) return {-1, 0, "no child was started"};
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got != pid) return {-1, 0, "no such child"};
  return ts_ended(status);
}

std::string ts_read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text = ts_read_all(fd);
  close(fd);
  return text;
}

bool ts_write_file(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  return close(fd) == 0 && done == bytes.size();
}

std::string ts_shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

::testing::AssertionResult ts_wait_until(const std::string& what, const std::function<bool()>& done,
                                         const std::function<std::string()>& more, int seconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  // done() comes before the clock, so it is asked once after the deadline too.
  while (!done()) {
    if (Clock::now() >= end) {
      ::testing::AssertionResult failed = ::testing::AssertionFailure();
      failed << "waited " << seconds << " s for " << what << ", in vain";
      if (more) failed << "\n" << more();
      return failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ::testing::AssertionSuccess();
}
