// A tmux server on a private socket, for tests that run a full-screen
// program in a real terminal: keys go in with send-keys, the screen comes
// back with capture-pane.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace tmux_session {

inline std::string run_output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

class Tmux {
 public:
  Tmux() : socket_("orvane-e2e-" + std::to_string(getpid())) {}
  ~Tmux() { cmd("kill-server"); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  std::string cmd(const std::string& args) {
    return run_output("tmux -L " + socket_ + " -f /dev/null " + args + " 2>/dev/null");
  }
  // The screen of a window, one string per row.
  std::vector<std::string> screen(const std::string& target) {
    return lines_of(cmd("capture-pane -p -t " + target));
  }
  // Waits up to ten seconds until the window shows text.
  bool wait_for(const std::string& target, const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      for (const std::string& line : screen(target))
        if (line.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  void keys(const std::string& target, const std::string& names) {
    cmd("send-keys -t " + target + " " + names);
  }
  void type(const std::string& target, const std::string& text) {
    cmd("send-keys -t " + target + " -l '" + text + "'");
  }

 private:
  std::string socket_;
};

}  // namespace tmux_session
