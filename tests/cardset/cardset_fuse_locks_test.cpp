// A set reached through FUSE file systems whose locks stay on one mount:
// sshfs, through an sshd of the test's own on 127.0.0.1, and bindfs. Every
// program must refuse to change the set there and still read it, until the
// set's folder declares the file system. Runs as root where the packages are
// installed (make stress); skipped otherwise, saying why.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "isam.h"
#include "cardset.h"
#include "isam_admin.h"
#include "set_fixture.h"
#include "test_tmux.h"

namespace {

namespace fs = std::filesystem;

std::string find_program(const char* name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

pid_t start_program(const std::vector<std::string>& args, const std::string& log) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(args[0].c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

void stop_program(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

template <class F>
bool wait_until(int seconds, F ready) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool mounted_fuse(const std::string& point) {
  std::string self = ts_read_file("/proc/self/mountinfo");
  return self.find(" " + point + " ") != std::string::npos;
}

// A port on 127.0.0.1 that nothing listens on now.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// One FUSE mount of a local folder that holds a card set, and everything
// started for it, stopped again by the destructor.
class FuseMount {
 public:
  std::string skip_reason;
  std::string type;    // as mountinfo names it
  std::string source;  // the set's folder as made
  std::string point;   // the same folder through the mount

  FuseMount(const std::string& kind, const std::string& scratch) : scratch_(scratch) {
    source = scratch + "/src";
    point = scratch + "/mnt";
    fs::create_directories(source);
    fs::create_directories(point);
    if (geteuid() != 0) {
      skip_reason = "needs root, for the FUSE mounts";
      return;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      skip_reason = "no /dev/fuse";
      return;
    }
    skip_reason = kind == "sshfs" ? start_sshfs() : start_bindfs();
    if (skip_reason.empty() && !wait_until(20, [&] { return mounted_fuse(point); }))
      skip_reason = kind + " did not mount (see " + scratch + "/" + kind + ".log)";
  }

  ~FuseMount() {
    if (mounted_fuse(point) && umount2(point.c_str(), 0) != 0) umount2(point.c_str(), MNT_DETACH);
    stop_program(client_);
    stop_program(sshd_);
    if (made_run_sshd_) rmdir("/run/sshd");
  }

 private:
  std::string start_bindfs() {
    std::string bindfs = find_program("bindfs");
    if (bindfs.empty()) return "bindfs is not installed";
    type = "fuse";
    client_ = start_program({bindfs, "-f", source, point}, scratch_ + "/bindfs.log");
    return "";
  }

  // An sshd on 127.0.0.1 with a host key, a client key and a config of its
  // own in the scratch folder, for root's key alone.
  std::string start_sshfs() {
    std::string sshd = find_program("sshd"), keygen = find_program("ssh-keygen"),
                sshfs = find_program("sshfs");
    if (sshd.empty() || keygen.empty() || sshfs.empty())
      return "sshfs and openssh-server are not installed";
    type = "fuse.sshfs";
    for (const char* key : {"host_key", "client_key"}) {
      ChildRun r =
          ts_run_program({keygen, "-q", "-t", "ed25519", "-N", "", "-f", scratch_ + "/" + key});
      if (r.status != 0) return "ssh-keygen failed: " + r.output;
    }
    if (!ts_write_file(scratch_ + "/authorized_keys", ts_read_file(scratch_ + "/client_key.pub")))
      return "cannot write authorized_keys";
    int port = free_port();
    std::string config = scratch_ + "/sshd_config";
    ts_write_file(config, "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
                              scratch_ + "/host_key\nPidFile " + scratch_ +
                              "/sshd.pid\nAuthorizedKeysFile " + scratch_ +
                              "/authorized_keys\nPermitRootLogin prohibit-password\n"
                              "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                              "UsePAM no\nStrictModes no\nSubsystem sftp internal-sftp\n");
    if (access("/run/sshd", F_OK) != 0) made_run_sshd_ = mkdir("/run/sshd", 0755) == 0;
    sshd_ = start_program({sshd, "-D", "-e", "-f", config}, scratch_ + "/sshd.log");
    auto listening = [&] {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(s);
      return up;
    };
    if (!wait_until(20, listening)) return "sshd did not start (see " + scratch_ + "/sshd.log)";
    client_ = start_program(
        {sshfs, "-f", "root@127.0.0.1:" + source, point, "-p", std::to_string(port), "-o",
         "IdentityFile=" + scratch_ +
             "/client_key,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/"
             "null,BatchMode=yes"},
        scratch_ + "/sshfs.log");
    return "";
  }

  std::string scratch_;
  pid_t client_ = -1, sshd_ = -1;
  bool made_run_sshd_ = false;
};

class LocalLocks : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    mount_ = std::make_unique<FuseMount>(GetParam(), tmp_.path);
    if (!mount_->skip_reason.empty()) GTEST_SKIP() << mount_->skip_reason;
    ChildRun r = run_cardset({"init", mount_->source, "--demo"});
    ASSERT_EQ(r.status, 0) << r.output;
    csv_ = tmp_.path + "/in.csv";
    ASSERT_TRUE(ts_write_file(csv_, "First name,Last name\nAnn,Bee\n"));
  }
  void TearDown() override { mount_.reset(); }
  TempDir tmp_;
  std::unique_ptr<FuseMount> mount_;
  std::string csv_;
};

// The cards of the set, read as a program that only reads does; -1 when it
// cannot be opened so.
long count_cards(const std::string& dir) {
  std::string n = in_child([&] {
    if (isam_open_read((dir + "/ORVANE.DDL").c_str()) != 0) return std::string("-1");
    static CardRecord card;
    long count = 0;
    for (int rc = isam_scan_first(CARD_INDEX, &card); rc == 0;
         rc = isam_scan_next(CARD_INDEX, &card))
      ++count;
    isam_close();
    return std::to_string(count);
  });
  return std::atol(n.c_str());
}

bool has(const ChildRun& r, const std::string& text) {
  return r.output.find(text) != std::string::npos;
}

TEST_P(LocalLocks, ChangesAreRefusedAndReadsWork) {
  const std::string& mnt = mount_->point;
  const std::string why = "whose locks do not reach other machines";
  // Every change, refused with why and what to use instead.
  for (const std::vector<std::string>& change :
       {std::vector<std::string>{"import", mnt, csv_}, std::vector<std::string>{"rebuild", mnt}}) {
    ChildRun r = run_cardset(change);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r, why) && has(r, "GlusterFS") && has(r, "LOCKS.OK")) << r.output;
  }
  EXPECT_EQ(in_child([&] {
              if (isam_open((mnt + "/ORVANE.DDL").c_str()) == 0) return std::string("opened");
              return std::to_string(isam_error_cause);
            }),
            std::to_string(ISAM_CAUSE_LOCKS_LOCAL));
  // Reading goes on: check says which case applies, export and query read.
  ChildRun check = run_cardset({"check", mnt});
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_TRUE(has(check, "stored on " + mount_->type + ", a network file system " + why))
      << check.output;
  ChildRun out = run_cardset({"export", mnt, "--layout", "csv"});
  EXPECT_EQ(out.status, 0) << out.output;
  EXPECT_TRUE(has(out, "Ashcombe")) << out.output;
  EXPECT_EQ(run_cardset({"query", mnt, "greta"}).status, 0);
  EXPECT_EQ(count_cards(mnt), CS_DEMO_CARDS);

  // orvane browses the cards; a change shows the error panel with its codes,
  // then the message line and, at the end, standard error say why.
  std::string orvane = std::getenv("ORVANE_BUILD_DIR")
                           ? std::string(std::getenv("ORVANE_BUILD_DIR")) + "/orvane"
                           : "";
  if (access(orvane.c_str(), X_OK) == 0 && TmuxServer::installed()) {
    TmuxServer tmux;
    const std::string rc = tmp_.path + "/rc", err = tmp_.path + "/err";
    EXPECT_TRUE(tmux.start("ro", 80, 25,
                           "cd " + ts_shell_quote(mnt) + " && " + ts_shell_quote(orvane) + " 2>" +
                               ts_shell_quote(err) + "; echo $? > " + ts_shell_quote(rc),
                           {"set -g status off"}));
    EXPECT_TRUE(tmux.wait_shows("ro:0", "Any Key to Continue"));
    EXPECT_TRUE(tmux.keys("ro:0", {"x"}));
    EXPECT_TRUE(tmux.wait_shows("ro:0", "Read only: locks here do not reach other machines"));
    EXPECT_TRUE(tmux.keys("ro:0", {"a"}));
    EXPECT_TRUE(tmux.keys("ro:0", {"Escape"}));
    EXPECT_TRUE(tmux.wait_shows("ro:0", "E R R O R"));
    EXPECT_TRUE(tmux.wait_shows("ro:0", "114"));
    EXPECT_TRUE(tmux.keys("ro:0", {"x"}));
    EXPECT_TRUE(tmux.wait_shows("ro:0", "Read only: locks here do not reach other machines"));
    EXPECT_TRUE(tmux.keys("ro:0", {"F10"}));
    std::string code;
    EXPECT_TRUE(ts_wait_until("orvane's exit code in " + rc, [&] {
      code.clear();
      std::ifstream(rc) >> code;
      return !code.empty();
    }));
    EXPECT_EQ(code, "0");
    std::string said = ts_read_file(err);
    EXPECT_NE(said.find("orvane: changes were refused: the set lies on " + mount_->type),
              std::string::npos)
        << said;
  }
  EXPECT_EQ(count_cards(mnt), CS_DEMO_CARDS);  // orvane stored nothing

  // Declared by the administrator: changes are made.
  ASSERT_TRUE(
      ts_write_file(mount_->source + "/LOCKS.OK", "# one mount only\n" + mount_->type + "\n"));
  ChildRun declared = run_cardset({"check", mnt});
  EXPECT_TRUE(has(declared, "declared in LOCKS.OK")) << declared.output;
  ChildRun import = run_cardset({"import", mnt, csv_});
  EXPECT_EQ(import.status, 0) << import.output;
  EXPECT_EQ(count_cards(mnt), CS_DEMO_CARDS + 1);
}

INSTANTIATE_TEST_SUITE_P(Fuse, LocalLocks, ::testing::Values("sshfs", "bindfs"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
