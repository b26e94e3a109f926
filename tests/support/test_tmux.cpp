// The tmux server of a test's own: its socket and configuration in a folder
// of its own, its commands run without a shell.
#include "test_tmux.h"

#include <signal.h>
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

// The fields of /proc/PID/stat after the command name: the state first, the
// start time (which tells a process from a later one of the same number)
// the 20th; "" when there is no such process.
std::string tmux_stat_fields(pid_t pid) {
  std::string stat = ts_read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(") ");
  return end == std::string::npos ? "" : stat.substr(end + 2);
}

std::string tmux_start_time(const std::string& fields) {
  std::istringstream in(fields);
  std::string field;
  for (int i = 0; i < 20 && in >> field; ++i) {
  }
  return in ? field : "";
}

}  // namespace

TmuxServer::TmuxServer() {
  if (dir_.path.empty()) return;
  socket_ = dir_.path + "/socket";
  config_ = dir_.path + "/tmux.conf";
}

TmuxServer::~TmuxServer() {
  if (!started_) return;
  run({"kill-server"});
  if (server_ <= 0 || server_start_.empty()) return;
  // The panes' programs get SIGHUP from the server; the server itself must
  // not outlive the test, even when it is slow to go. Gone is no process of
  // its start time, or one ended that waits for init to reap it.
  auto ours = [&] { return tmux_start_time(tmux_stat_fields(server_)) == server_start_; };
  if (!ts_wait_until("the tmux server to end",
                     [&] { return !ours() || tmux_stat_fields(server_)[0] == 'Z'; }) &&
      ours()) {
    std::fprintf(stderr, "tmux server %d did not end after kill-server: killed\n", int(server_));
    kill(server_, SIGKILL);
  }
}

bool TmuxServer::installed() { return ts_run_program({"/usr/bin/env", "tmux", "-V"}).status == 0; }

ChildRun TmuxServer::run(const std::vector<std::string>& args) {
  // The environment of a user at a terminal of their own: not inside
  // another tmux, and a UTF-8 locale for the server and its panes.
  std::vector<std::string> argv{"/usr/bin/env", "-u",    "TMUX", "LC_ALL=C.UTF-8", "tmux",
                                "-S",           socket_, "-f",   config_};
  argv.insert(argv.end(), args.begin(), args.end());
  return ts_run_program(argv);
}

::testing::AssertionResult TmuxServer::command(const std::vector<std::string>& args) {
  ChildRun r = run(args);
  if (r.status == 0) return ::testing::AssertionSuccess();
  std::string line = "tmux";
  for (const std::string& a : args) line += " " + a;
  return ::testing::AssertionFailure() << line << ": exit " << r.status << ": " << r.output;
}

::testing::AssertionResult TmuxServer::start(const std::string& session, int cols, int rows,
                                             const std::string& command_line,
                                             const std::vector<std::string>& options) {
  if (socket_.empty()) return ::testing::AssertionFailure() << "no folder for the tmux socket";
  if (socket_.size() >= sizeof(sockaddr_un{}.sun_path))
    return ::testing::AssertionFailure() << "the tmux socket path is too long: " << socket_;
  std::string config;
  for (const std::string& o : options) config += o + "\n";
  if (!ts_write_file(config_, config))
    return ::testing::AssertionFailure() << "cannot write " << config_;
  started_ = true;
  ::testing::AssertionResult made =
      command({"new-session", "-d", "-s", session, "-x", std::to_string(cols), "-y",
               std::to_string(rows), command_line});
  if (!made) return made;
  // The server answers with its process number, which the end waits on.
  ChildRun r = run({"display-message", "-p", "-t", session, "#{pid}"});
  server_ = r.status == 0 ? pid_t(std::atoi(r.output.c_str())) : -1;
  if (server_ <= 0)
    return ::testing::AssertionFailure() << "the tmux server does not answer: " << r.output;
  server_start_ = tmux_start_time(tmux_stat_fields(server_));
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult TmuxServer::keys(const std::string& target,
                                            const std::vector<std::string>& names) {
  std::vector<std::string> args{"send-keys", "-t", target};
  args.insert(args.end(), names.begin(), names.end());
  return command(args);
}

::testing::AssertionResult TmuxServer::type(const std::string& target, const std::string& text) {
  return command({"send-keys", "-t", target, "-l", text});
}

std::string TmuxServer::screen(const std::string& target, bool escapes) {
  std::vector<std::string> args{"capture-pane", "-p", "-t", target};
  if (escapes) args.push_back("-e");
  ChildRun r = run(args);
  return r.status == 0 ? r.output : "";
}

std::vector<std::string> TmuxServer::rows(const std::string& target) {
  std::vector<std::string> out;
  std::stringstream ss(screen(target));
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

bool TmuxServer::shows(const std::string& target, const std::string& text) {
  return screen(target).find(text) != std::string::npos;
}

::testing::AssertionResult TmuxServer::wait_shows(const std::string& target,
                                                  const std::string& text) {
  return ts_wait_until(
      "the screen of " + target + " to show \"" + text + "\"", [&] { return shows(target, text); },
      [&] {
        std::string now = screen(target);
        while (!now.empty() && (now.back() == '\n' || now.back() == ' ')) now.pop_back();
        return "it shows:\n" + now;
      });
}
