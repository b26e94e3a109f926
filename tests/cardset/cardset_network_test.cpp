// One set shared between two machines: a GlusterFS volume of one brick in a
// scratch folder, served by a glusterd of the test's own on this host and
// mounted twice through FUSE, each mount standing for one machine. Runs as
// root where the packages are installed (make stress); skipped otherwise,
// saying why.
#include <arpa/inet.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "isam.h"
#include "os.h"
#include "shared_kill.h"

namespace {

namespace fs = std::filesystem;

std::string find_program(const char* name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

bool port_taken(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return taken;
}

pid_t start_program(const std::vector<std::string>& args) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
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
  kill(pid, SIGCONT);  // a client a test stopped
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

template <class F>
bool wait_until(int seconds, F ready) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The volume's settings are those the README gives users: the client keeps
// no copy of small files' contents that another client's writes leave old.
const std::vector<std::pair<const char*, const char*>> volume_settings = {
    {"performance.quick-read", "off"},
};

class GlusterShare {
 public:
  std::string skip_reason;  // why the share could not be made; empty when it is up
  std::string mounts[2];

  explicit GlusterShare(const std::string& scratch) : scratch_(scratch) {
    if (geteuid() != 0) {
      skip_reason = "needs root, for glusterd and the FUSE mounts";
      return;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      skip_reason = "no /dev/fuse";
      return;
    }
    glusterd_path_ = find_program("glusterd");
    gluster_ = find_program("gluster");
    client_ = find_program("glusterfs");
    if (glusterd_path_.empty() || gluster_.empty() || client_.empty()) {
      skip_reason = "the GlusterFS packages are not installed (glusterfs-server, glusterfs-client)";
      return;
    }
    if (port_taken(24007)) {
      skip_reason = "a glusterd already runs on this machine (port 24007)";
      return;
    }
    skip_reason = start();
  }

  ~GlusterShare() {
    for (int m = 0; m < 2; ++m) {
      if (mounts[m].empty()) continue;
      if (umount2(mounts[m].c_str(), 0) != 0) umount2(mounts[m].c_str(), MNT_DETACH);
    }
    for (pid_t pid : clients_) stop_program(pid);
    if (fusectl_mounted_) umount2("/sys/fs/fuse/connections", 0);
    if (created_) {
      gluster({"volume", "stop", volume_, "force"});
      gluster({"volume", "delete", volume_});
    }
    if (brick_ > 0 && kill(brick_, 0) == 0) kill(brick_, SIGKILL);
    stop_program(glusterd_);
  }

 private:
  ChildRun gluster(std::vector<std::string> args) {
    args.insert(args.begin(), {gluster_, "--mode=script"});
    return ts_run_program(args);
  }

  std::string start() {
    glusterd_ = start_program({glusterd_path_, "-N", "--log-file=" + scratch_ + "/glusterd.log"});
    if (!wait_until(30, [&] { return gluster({"volume", "list"}).status == 0; }))
      return "glusterd did not answer (see " + scratch_ + "/glusterd.log)";
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    volume_ = "orvane-test-" + std::to_string(getpid());
    std::string brick = scratch_ + "/brick";
    fs::create_directories(brick);
    ChildRun r = gluster({"volume", "create", volume_, std::string(host) + ":" + brick, "force"});
    if (r.status != 0) return "volume create failed: " + r.output;
    created_ = true;
    for (const auto& [name, value] : volume_settings)
      if ((r = gluster({"volume", "set", volume_, name, value})).status != 0)
        return std::string("volume set ") + name + " failed: " + r.output;
    if ((r = gluster({"volume", "start", volume_})).status != 0)
      return "volume start failed: " + r.output;
    r = gluster({"volume", "status", volume_, "--xml"});
    size_t at = r.output.find("<pid>");
    if (at != std::string::npos) brick_ = pid_t(std::atol(r.output.c_str() + at + 5));
    host_ = host;
    for (int m = 0; m < 2; ++m) {
      std::string point = scratch_ + "/mount" + std::to_string(m + 1);
      fs::create_directories(point);
      if (std::string why = mount(m, point); !why.empty()) return why;
    }
    return "";
  }

  std::string mount(int m, const std::string& point) {
    clients_[m] = start_program({client_, "-N", "--volfile-server=" + host_,
                                 "--volfile-id=" + volume_, "--log-file=" + point + ".log", point});
    bool ready = wait_until(30, [&] {
      struct statfs s;
      return statfs(point.c_str(), &s) == 0 &&
             static_cast<unsigned long>(s.f_type) == FUSE_SUPER_MAGIC;
    });
    if (!ready) return "mount " + point + " did not come up (see " + point + ".log)";
    struct stat st;
    if (stat(point.c_str(), &st) != 0) return "mount " + point + " cannot be looked at";
    devs_[m] = st.st_dev;  // its FUSE connection's number, looked at now: a stuck mount hangs stat
    mounts[m] = point;
    return "";
  }

 public:
  // Stops a mount's client process: every call into that mount then waits,
  // as when a client loses a request.
  void pause_client(size_t m) { kill(clients_[m], SIGSTOP); }

  // A client killed in a lock call can leave its mount waiting for an
  // answer that never comes, the program stuck with it. What a user does
  // then, done here: abort the mount's FUSE connection (which ends the
  // stuck call), unmount it and mount it again.
  void unstick(size_t m) {
    std::string point = mounts[m];
    const char* connections = "/sys/fs/fuse/connections";
    if (fs::is_empty(connections) && ::mount("none", connections, "fusectl", 0, nullptr) == 0)
      fusectl_mounted_ = true;
    std::string abort_file = std::string(connections) + "/" + std::to_string(devs_[m]) + "/abort";
    ASSERT_TRUE(ts_write_file(abort_file, "1")) << abort_file;
    umount2(point.c_str(), MNT_DETACH);
    stop_program(clients_[m]);
    ASSERT_EQ(mount(int(m), point), "");
  }

 private:
  std::string scratch_, glusterd_path_, gluster_, client_, volume_, host_;
  pid_t glusterd_ = -1, brick_ = -1;
  pid_t clients_[2] = {-1, -1};
  dev_t devs_[2] = {0, 0};
  bool created_ = false, fusectl_mounted_ = false;
};

class Share : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new TempDir;
    share_ = new GlusterShare(scratch_->path);
  }
  static void TearDownTestSuite() {
    delete share_;
    delete scratch_;
  }
  void SetUp() override {
    if (!share_->skip_reason.empty()) GTEST_SKIP() << share_->skip_reason;
  }
  // A fresh set, and its folder as each mount shows it.
  std::vector<std::string> new_set(const std::string& name) {
    std::vector<std::string> dirs{share_->mounts[0] + "/" + name, share_->mounts[1] + "/" + name};
    make_card_set(dirs[0], 512);
    return dirs;
  }
  static TempDir* scratch_;
  static GlusterShare* share_;
};
TempDir* Share::scratch_ = nullptr;
GlusterShare* Share::share_ = nullptr;

CardRecord card(uint16_t number, long serial) { return test_card(0, number, serial); }

long serial_of(const CardRecord& c) { return std::strtol(c.notes_1 + 7, nullptr, 10); }

// The serial of the card, 0 when it is absent, -1 when the read fails otherwise.
long read_serial(uint16_t number, CardRecord* into) {
  CardRecord probe = card(number, 0);
  int rc = isam_read_eq(CARD_INDEX, card_key_of(probe).data(), into);
  return rc == 0 ? serial_of(*into) : rc == ERR_NOT_FOUND ? 0 : -1;
}

int write_int(int fd, long v) { return write(fd, &v, sizeof v) == ssize_t(sizeof v) ? 0 : -1; }
long read_int(int fd) {
  long v;
  return read(fd, &v, sizeof v) == ssize_t(sizeof v) ? v : -1;
}

// One side of the relay: on each turn it checks what the other side wrote
// last (the counter card's serial and the card that turn added), then takes
// the next turn itself. Exit status 0, or the turn at which it saw old data.
[[noreturn]] void relay_side(const std::string& dir, int in, int out, long turns) {
  static CardRecord current, changed;  // the engine keeps the addresses
  if (isam_open((dir + "/ORVANE.DDL").c_str()) != 0) _exit(100);
  for (;;) {
    long turn = read_int(in);
    if (turn < 0) _exit(0);
    if (turn > 0) {
      CardRecord added;
      long counter = read_serial(1, &current), fresh = read_serial(uint16_t(1000 + turn), &added);
      if (counter != turn || fresh != turn) {
        std::fprintf(stderr,
                     "turn %ld: the other mount wrote serial %ld; this one reads %ld (counter), "
                     "%ld (new card)\n",
                     turn, turn, counter, fresh);
        write_int(out, -1);
        _exit(1);
      }
    }
    if (turn == turns) {
      write_int(out, -1);
      _exit(0);
    }
    isam_lock(ISAM_LOCK_OFF);
    isam_lock(ISAM_LOCK_ON_CHECKED);
    changed = card(1, turn + 1);
    int rc = turn == 0 ? isam_add_record(CARD_DATA_FILE, &changed)
                       : (read_serial(1, &current), isam_rewrite_record(CARD_DATA_FILE, &changed));
    static CardRecord extra;
    extra = card(uint16_t(1000 + turn + 1), turn + 1);
    if (rc == 0) rc = isam_add_record(CARD_DATA_FILE, &extra);
    isam_lock(ISAM_LOCK_OFF);
    if (rc != 0) {
      std::fprintf(stderr, "turn %ld: change gave %d\n", turn + 1, rc);
      write_int(out, -1);
      _exit(2);
    }
    write_int(out, turn + 1);
  }
}

// Two programs, one on each mount, take turns: each change must be seen by
// the other at once.
void relay(const std::vector<std::string>& dirs) {
  const long turns = stress_mode() ? 400 : 60;
  int to_a[2], to_b[2];
  ASSERT_EQ(pipe(to_a), 0);
  ASSERT_EQ(pipe(to_b), 0);
  std::fflush(stdout);
  pid_t a = fork();
  if (a == 0) relay_side(dirs[0], to_a[0], to_b[1], turns);
  pid_t b = fork();
  if (b == 0) relay_side(dirs[1], to_b[0], to_a[1], turns);
  write_int(to_a[1], 0);
  int sa, sb;
  waitpid(a, &sa, 0);
  waitpid(b, &sb, 0);
  for (int fd : {to_a[0], to_a[1], to_b[0], to_b[1]}) close(fd);
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << "mount 1 side, status " << sa;
  EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << "mount 2 side, status " << sb;
  std::printf("relay: %ld turns, each read at once on the other mount\n", turns);
}

TEST_F(Share, ACardWrittenOnOneMountIsReadAtOnceOnTheOther) {
  std::vector<std::string> dirs = new_set("relay");
  relay(dirs);
  // check names the kind of file system, and what the volume needs.
  ChildRun check = run_cardset({"check", dirs[1]});
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("stored on fuse.glusterfs, a network file system"), std::string::npos)
      << check.output;
  EXPECT_NE(check.output.find("performance.quick-read off"), std::string::npos) << check.output;
}

// Increments of one card under its record lock, from each mount: none is lost.
[[noreturn]] void incrementer(const std::string& dir, long times) {
  static CardRecord current, changed;
  if (isam_open((dir + "/ORVANE.DDL").c_str()) != 0) _exit(100);
  for (long done = 0; done < times;) {
    isam_lock(ISAM_LOCK_OFF);
    isam_lock(ISAM_LOCK_ON_CHECKED);
    long serial = read_serial(1, &current);
    if (serial == -1 && isam_error == ERR_LOCK_DATA) continue;  // the other side holds it
    if (serial <= 0) _exit(3);
    changed = card(1, serial + 1);
    int rc = isam_rewrite_record(CARD_DATA_FILE, &changed);
    if (rc == 0)
      ++done;
    else if (rc != ERR_LOCK_DATA && rc != ERR_RECORD_CHANGED)
      _exit(4);
  }
  isam_lock(ISAM_LOCK_OFF);
  _exit(isam_close() == 0 ? 0 : 5);
}

void increments(const std::vector<std::string>& dirs) {
  {
    ASSERT_EQ(isam_open((dirs[0] + "/ORVANE.DDL").c_str()), 0);
    CardRecord first = card(1, 1);
    ASSERT_EQ(isam_add_record(CARD_DATA_FILE, &first), 0);
    ASSERT_EQ(isam_close(), 0);
  }
  const long times = stress_mode() ? 500 : 100;
  std::fflush(stdout);
  std::vector<pid_t> pids;
  for (const std::string& d : dirs) {
    pid_t pid = fork();
    if (pid == 0) incrementer(d, times);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  CardMap cards;
  std::string error;
  ASSERT_TRUE(read_set(dirs[1], &cards, &error)) << error;
  ASSERT_EQ(cards.size(), 1u);
  const CardRecord* c = reinterpret_cast<const CardRecord*>(cards.begin()->second.data());
  EXPECT_EQ(serial_of(*c), 1 + 2 * times);
  std::printf("increments: %ld from each mount, the card holds %ld\n", times, serial_of(*c) - 1);
}

TEST_F(Share, IncrementsUnderTheRecordLockFromBothMountsAddUp) { increments(new_set("counter")); }

void killed_writers(const std::vector<std::string>& dirs, int rounds, const char* what,
                    GlusterShare* share = nullptr) {
  TempDir logs;
  KillSoak soak{dirs, logs.path, 4, rounds, 24, 200, 0, {}};
  if (share) {
    soak.stuck_after_s = 20;
    soak.unstick = [share](size_t m) { share->unstick(m); };
  }
  KillSoakResult result;
  kill_soak(soak, &result);
  print_kill_soak(what, soak, result);
  EXPECT_GT(result.acknowledged, soak.rounds);
}

// A program that waits in a call into its mount is not ended by SIGKILL; the
// README's recovery (abort the connection, mount again) frees it, and the
// set is then read through that mount as before.
TEST_F(Share, AProgramStuckInItsMountIsFreedAsTheReadmeSays) {
  std::vector<std::string> dirs = new_set("stuck");
  std::fflush(stdout);
  pid_t reader = fork();
  if (reader == 0) {
    static CardRecord c;
    if (isam_open((dirs[1] + "/ORVANE.DDL").c_str()) != 0) _exit(100);
    for (;;) {
      isam_lock(ISAM_LOCK_ON_CHECKED);
      read_serial(1, &c);
      isam_lock(ISAM_LOCK_OFF);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  share_->pause_client(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(reader, SIGKILL);
  int status;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(waitpid(reader, &status, WNOHANG), 0)
      << "the reader ended although its mount answers nothing";
  share_->unstick(1);
  bool ended = wait_until(10, [&] { return waitpid(reader, &status, WNOHANG) == reader; });
  ASSERT_TRUE(ended) << "aborting the connection left the reader stuck";
  CardMap cards;
  std::string error;
  EXPECT_TRUE(read_set(dirs[1], &cards, &error)) << error;
}

TEST_F(Share, WritersKilledOnBothMountsLoseNoAcknowledgedChange) {
  killed_writers(new_set("kills"), stress_mode() ? 100 : 6, "network share kill rounds", share_);
}

// The same programs on a local folder, each file treated as if it lay on a
// network file system: its reads past the cache, syncs and held-back lock
// releases, with every machine the same one. (The engine runs in this
// process and its children; cardset check and rebuild run as usual.)
class AsOnANetwork : public ::testing::Test {
 protected:
  void SetUp() override { os_posix_force_network(true); }
  void TearDown() override { os_posix_force_network(false); }
  std::vector<std::string> new_set() {
    std::string dir = tmp_.path + "/set";
    make_card_set(dir, 128);
    return {dir, dir};
  }
  TempDir tmp_;
};

TEST_F(AsOnANetwork, ACardWrittenByOneProgramIsReadAtOnceByAnother) { relay(new_set()); }
TEST_F(AsOnANetwork, IncrementsUnderTheRecordLockAddUp) { increments(new_set()); }
TEST_F(AsOnANetwork, KilledWritersLoseNoAcknowledgedChange) {
  killed_writers(new_set(), stress_mode() ? 60 : 8, "kill rounds as on a network");
}

}  // namespace
