// A tmux server of one test's own, for a program run end to end in a real
// terminal: sessions of a given size, keys sent as tmux names them, and the
// screen read back.
//
// Every server listens on a socket in a folder of its own, so that no other
// server answers in its place: not another test's, nor one of this test's
// still ending after kill-server (tmux accepts a client then and drops it, and
// the client says "server exited unexpectedly"). The server is gone when the
// object is.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "test_support.h"

class TmuxServer {
 public:
  TmuxServer();
  ~TmuxServer();
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  // Whether tmux can be run at all.
  static bool installed();

  // Starts the server with a detached session of cols x rows whose one pane
  // runs command in the shell, and waits until the server answers; options
  // are tmux commands the server runs before it makes the session.
  ::testing::AssertionResult start(const std::string& session, int cols, int rows,
                                   const std::string& command,
                                   const std::vector<std::string>& options = {});

  // A tmux command to this server: how it ended, and what it wrote.
  ChildRun run(const std::vector<std::string>& args);
  // run, which must succeed; a failure gives the command and tmux's words.
  ::testing::AssertionResult command(const std::vector<std::string>& args);

  // Keys as tmux names them ("F1", "Enter", "C-c", "a"), and text typed as is.
  ::testing::AssertionResult keys(const std::string& target, const std::vector<std::string>& names);
  ::testing::AssertionResult type(const std::string& target, const std::string& text);

  // What the pane shows, its rows one to a line ("" when tmux cannot tell);
  // with escapes, its colours and attributes as escape sequences too.
  std::string screen(const std::string& target, bool escapes = false);
  std::vector<std::string> rows(const std::string& target);
  bool shows(const std::string& target, const std::string& text);

  // Waits until the pane shows text; a failure gives the screen then.
  ::testing::AssertionResult wait_shows(const std::string& target, const std::string& text);

 private:
  TempDir dir_{"orvane-tmux"};
  std::string socket_, config_;
  bool started_ = false;
  pid_t server_ = -1;
  std::string server_start_;  // its start time, which no later process shares
};
