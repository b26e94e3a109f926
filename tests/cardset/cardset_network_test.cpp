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
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "engine.h"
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

// The volumes glusterd keeps on this machine: a glusterd started here takes
// them all up again (their bricks, their ports), so another user's would
// not be left alone.
std::string volumes_set_up() {
  std::string names;
  std::error_code error;
  for (const fs::directory_entry& e : fs::directory_iterator("/var/lib/glusterd/vols", error))
    names += (names.empty() ? "" : ", ") + e.path().filename().string();
  return names;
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

// Ended (and reaped: the share makes this process the reaper of the daemons
// it starts, so that glusterd never takes a dead brick's zombie for a
// running brick).
bool gone(pid_t pid) {
  waitpid(pid, nullptr, WNOHANG);
  return kill(pid, 0) != 0;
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

  // replicas: 1 (one brick) or 3 (three bricks, each holding every file);
  // settings on top of the README's.
  explicit GlusterShare(const std::string& scratch, int replicas = 1,
                        std::vector<std::pair<const char*, const char*>> settings = {})
      : scratch_(scratch), replicas_(replicas), settings_(std::move(settings)) {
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
    if (std::string others = volumes_set_up(); !others.empty()) {
      skip_reason = "GlusterFS volumes of another user are set up on this machine (" + others +
                    "): a glusterd started here would take them up";
      return;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    skip_reason = start();
  }

  ~GlusterShare() {
    for (int m = 0; m < 2; ++m) {
      if (mounts[m].empty()) continue;
      if (umount2(mounts[m].c_str(), 0) != 0) umount2(mounts[m].c_str(), MNT_DETACH);
    }
    for (pid_t pid : clients_) stop_program(pid);
    if (fusectl_mounted_) umount2("/sys/fs/fuse/connections", 0);
    note_servers();
    if (created_) {
      gluster({"volume", "stop", volume_, "force"});
      gluster({"volume", "delete", volume_});
    }
    // Bricks and the self-heal daemon are glusterd's children by fork only.
    for (pid_t pid : servers_)
      if (!gone(pid)) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    stop_program(glusterd_);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // Every process `volume status` names (bricks, self-heal daemon), by
  // brick path where it has one.
  void note_servers() {
    if (!created_) return;
    ChildRun r = gluster({"volume", "status", volume_, "--xml"});
    for (size_t at = r.output.find("<node>"); at != std::string::npos;
         at = r.output.find("<node>", at + 1)) {
      size_t end = r.output.find("</node>", at);
      std::string node = r.output.substr(at, end - at);
      size_t p = node.find("<pid>"), path = node.find("<path>");
      if (p == std::string::npos) continue;
      pid_t pid = pid_t(std::atol(node.c_str() + p + 5));
      if (pid <= 0) continue;
      servers_.insert(pid);
      if (path != std::string::npos)
        brick_pids_[node.substr(path + 6, node.find("</path>") - path - 6)] = pid;
    }
  }

  // Takes brick b down as a crash would, and brings it back.
  void kill_brick(int b) {
    note_servers();
    pid_t pid = brick_pids_[bricks_[size_t(b)]];
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    ASSERT_TRUE(wait_until(20, [&] { return gone(pid); }));
  }
  void restart_bricks() {
    ASSERT_EQ(gluster({"volume", "start", volume_, "force"}).status, 0);
    note_servers();
  }
  // Waits until every brick holds every change again; false when the heal
  // has not ended after a few minutes, or left a split brain.
  bool healed(std::string* info) {
    return wait_until(300, [&] {
      ChildRun r = gluster({"volume", "heal", volume_, "info"});
      *info = r.output;
      size_t entries = 0, bricks = 0;
      for (size_t at = r.output.find("Number of entries: "); at != std::string::npos;
           at = r.output.find("Number of entries: ", at + 1)) {
        ++bricks;
        entries += r.output.compare(at + 19, 1, "0") == 0 ? 0 : 1;  // "-": not connected
      }
      return r.status == 0 && bricks == size_t(replicas_) && entries == 0;
    });
  }
  // What the volume and the mounts say, for a failure's message.
  std::string state() {
    std::string out = gluster({"volume", "status", volume_}).output;
    for (int m = 0; m < 2; ++m) {
      std::string log = ts_read_file(mounts[m] + ".log");
      out += mounts[m] + ".log ends:\n" + log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
    return out;
  }
  void set(const char* name, const char* value) {
    ChildRun r = gluster({"volume", "set", volume_, name, value});
    EXPECT_EQ(r.status, 0) << r.output;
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
    volume_ = "orvane-test-" + std::to_string(getpid()) + "-" + std::to_string(replicas_);
    std::vector<std::string> create = {"volume", "create", volume_};
    if (replicas_ > 1) create.insert(create.end(), {"replica", std::to_string(replicas_)});
    for (int b = 0; b < replicas_; ++b) {
      bricks_.push_back(scratch_ + "/brick" + std::to_string(b + 1));
      fs::create_directories(bricks_.back());
      create.push_back(std::string(host) + ":" + bricks_.back());
    }
    create.push_back("force");
    ChildRun r = gluster(create);
    if (r.status != 0) return "volume create failed: " + r.output;
    created_ = true;
    std::vector<std::pair<const char*, const char*>> all = volume_settings;
    all.insert(all.end(), settings_.begin(), settings_.end());
    for (const auto& [name, value] : all)
      if ((r = gluster({"volume", "set", volume_, name, value})).status != 0)
        return std::string("volume set ") + name + " failed: " + r.output;
    if ((r = gluster({"volume", "start", volume_})).status != 0)
      return "volume start failed: " + r.output;
    note_servers();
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
  std::string scratch_;
  int replicas_;
  std::vector<std::pair<const char*, const char*>> settings_;
  std::string glusterd_path_, gluster_, client_, volume_, host_;
  std::vector<std::string> bricks_;
  std::map<std::string, pid_t> brick_pids_;
  std::set<pid_t> servers_;
  pid_t glusterd_ = -1;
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
  EXPECT_NE(check.output.find("quick-read: off, as needed"), std::string::npos) << check.output;
}

// check reads quick-read from the client's graph, which the volume's setting
// changes a moment later.
TEST_F(Share, CheckTellsWhetherQuickReadIsOn) {
  std::vector<std::string> dirs = new_set("quick-read");
  auto says = [&](const char* text) {
    return wait_until(30, [&] {
      return run_cardset({"check", dirs[0]}).output.find(text) != std::string::npos;
    });
  };
  share_->set("performance.quick-read", "on");
  EXPECT_TRUE(says("quick-read: on; other machines' changes are missed"));
  share_->set("performance.quick-read", "off");
  EXPECT_TRUE(says("quick-read: off, as needed"));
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
  KillSoak soak{dirs, logs.path, 4, rounds, 24, 200, 0, {}, {}};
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

// ---- Three bricks, each holding every file -------------------------------------

// Ordinary work on a few keys shared by every writer: adds and moves, many of
// them refused as duplicates (code 2), for a while; then the set is closed.
// Writes the changes made and refused, and any other result, to out.
[[noreturn]] void ordinary_writer(const std::string& dir, unsigned seed, int seconds, int out) {
  static CardRecord current, changed;
  if (isam_open((dir + "/ORVANE.DDL").c_str()) != 0) _exit(100);
  std::mt19937 rng(seed);
  long counts[3] = {0, 0, 0};  // made, refused as duplicates, other results
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  long serial = long(seed) * 100000;
  while (std::chrono::steady_clock::now() < deadline) {
    uint16_t n = uint16_t(1 + rng() % 24), m = uint16_t(1 + rng() % 24);
    isam_lock(ISAM_LOCK_OFF);
    isam_lock(ISAM_LOCK_ON_CHECKED);
    int rc;
    if (rng() % 2) {
      changed = card(n, ++serial);
      rc = isam_add_record(CARD_DATA_FILE, &changed);
    } else {
      if (read_serial(n, &current) <= 0) continue;
      changed = card(m, ++serial);
      rc = isam_rewrite_record(CARD_DATA_FILE, &changed);
    }
    ++counts[rc == 0 ? 0 : rc == ERR_DUPLICATE_KEY ? 1 : 2];
  }
  isam_lock(ISAM_LOCK_OFF);
  int closed = isam_close();
  if (write(out, counts, sizeof counts) != ssize_t(sizeof counts)) _exit(101);
  _exit(closed == 0 ? 0 : 102);
}

class Replica3 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new TempDir;
    share_ = new GlusterShare(scratch_->path, 3);
  }
  static void TearDownTestSuite() {
    delete share_;
    delete scratch_;
  }
  void SetUp() override {
    if (!share_->skip_reason.empty()) GTEST_SKIP() << share_->skip_reason;
  }
  std::vector<std::string> new_set(const std::string& name) {
    std::vector<std::string> dirs{share_->mounts[0] + "/" + name, share_->mounts[1] + "/" + name};
    make_card_set(dirs[0], 512);
    return dirs;
  }
  static TempDir* scratch_;
  static GlusterShare* share_;
};
TempDir* Replica3::scratch_ = nullptr;
GlusterShare* Replica3::share_ = nullptr;

// Four writers, two on each mount, for a while; check then finds nothing:
// the refused adds and moves gave their slots back, however slow the syncs.
// The writers' speed is printed for each delay of the replicas' bookkeeping.
TEST_F(Replica3, OrdinaryWorkLeavesCheckCleanWithEitherPostOpDelay) {
  const int seconds = stress_mode() ? 30 : 10;
  for (const char* delay : {"1", "0"}) {
    SCOPED_TRACE(std::string("post-op-delay-secs ") + delay);
    share_->set("cluster.post-op-delay-secs", delay);
    std::vector<std::string> dirs = new_set(std::string("ordinary-") + delay);
    int counts[2];
    ASSERT_EQ(pipe(counts), 0);
    std::vector<pid_t> pids;
    for (unsigned w = 0; w < 4; ++w) {
      std::fflush(stdout);
      pid_t pid = fork();
      if (pid == 0) ordinary_writer(dirs[w % 2], w + 1, seconds, counts[1]);
      pids.push_back(pid);
    }
    long total[3] = {0, 0, 0};
    for (pid_t pid : pids) {
      int status;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      long c[3];
      if (read(counts[0], c, sizeof c) == ssize_t(sizeof c))
        for (int i = 0; i < 3; ++i) total[i] += c[i];
    }
    close(counts[0]);
    close(counts[1]);
    std::printf(
        "replica 3, post-op-delay-secs %s: 4 writers on 2 mounts, %d s: %ld changes made, %ld "
        "refused as duplicates, %ld other results: %.1f changes a second\n",
        delay, seconds, total[0], total[1], total[2],
        double(total[0] + total[1] + total[2]) / seconds);
    EXPECT_GT(total[1], 0);  // refusals happened, and gave their slots back
    ChildRun check = run_cardset({"check", dirs[1]});
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find(": clean"), std::string::npos) << check.output;
  }
}

// One writer that lives through a lost quorum: each byte on `in` asks for a
// change, whose result (and cause) goes back on `out`.
[[noreturn]] void patient_writer(const std::string& dir, int in, int out) {
  static CardRecord changed;
  if (isam_open((dir + "/ORVANE.DDL").c_str()) != 0) _exit(100);
  long serial = 0;
  char c;
  while (read(in, &c, 1) == 1) {
    isam_lock(ISAM_LOCK_OFF);
    isam_lock(ISAM_LOCK_ON_CHECKED);
    ++serial;
    changed = card(uint16_t(100 + serial), serial);
    int result[2] = {isam_add_record(CARD_DATA_FILE, &changed), isam_error_cause};
    if (write(out, result, sizeof result) != ssize_t(sizeof result)) _exit(101);
  }
  isam_lock(ISAM_LOCK_OFF);
  _exit(isam_close() == 0 ? 0 : 102);
}

// Two of three bricks down: the volume has lost its quorum. Programs say what
// the file system said; a running writer's changes fail with a cause, and
// once the bricks are back its next change works again.
TEST_F(Replica3, ALostQuorumIsToldInTheFileSystemsWordsAndWritersGoOnAfterIt) {
  std::vector<std::string> dirs = new_set("quorum");
  int ask[2], answer[2];
  ASSERT_EQ(pipe(ask), 0);
  ASSERT_EQ(pipe(answer), 0);
  std::fflush(stdout);
  pid_t writer = fork();
  if (writer == 0) {
    close(ask[1]);
    close(answer[0]);
    patient_writer(dirs[0], ask[0], answer[1]);
  }
  close(ask[0]);
  close(answer[1]);
  auto change = [&] {
    int result[2] = {-1, -1};
    EXPECT_EQ(write(ask[1], "c", 1), 1);
    EXPECT_EQ(read(answer[0], result, sizeof result), ssize_t(sizeof result));
    return std::make_pair(result[0], result[1]);
  };
  EXPECT_EQ(change().first, 0);
  share_->kill_brick(1);
  share_->kill_brick(2);
  auto [failed, cause] = change();
  EXPECT_NE(failed, 0);
  EXPECT_NE(cause, 0) << "failed with " << failed << " and no cause";
  std::string csv = scratch_->path + "/quorum.csv";
  ASSERT_TRUE(ts_write_file(csv, "First name,Last name\nQuo,Rum\n"));
  ChildRun r = run_cardset({"import", dirs[1], csv});
  std::printf("quorum lost: a running writer's change gave %d (%s); import said: %s", failed,
              isam_cause_text(cause), r.output.c_str());
  EXPECT_NE(r.status, 0);
  // The file system's words come first, not the parameter file's name.
  EXPECT_EQ(r.output.find("set: the parameter file cannot be opened"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("set: " + std::string(std::strerror(ENOTCONN))), std::string::npos)
      << r.output;
  share_->restart_bricks();
  std::string info;
  EXPECT_TRUE(share_->healed(&info)) << info;
  // The clients find the bricks again a moment later.
  EXPECT_TRUE(wait_until(60, [&] {
    return ts_read_file(dirs[0] + "/ORVANE.DDL").size() > 0 &&
           ts_read_file(dirs[1] + "/ORVANE.DDL").size() > 0;
  })) << share_->state();
  auto [again, again_cause] = change();
  EXPECT_EQ(again, 0) << "cause " << again_cause;
  close(ask[1]);
  int status;
  waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(answer[0]);
  ChildRun check = run_cardset({"check", dirs[1]});
  std::printf("check after the quorum came back:\n%s", check.output.c_str());
}

// The kill soak with the README's settings, one brick taken down as a crash
// would for the middle third of the rounds, brought back and healed: no
// acknowledged change is lost and the heal finds no split brain.
TEST_F(Replica3, WritersKilledWhileABrickIsDownLoseNoAcknowledgedChange) {
  share_->set("cluster.post-op-delay-secs", "0");
  std::vector<std::string> dirs = new_set("kills");
  TempDir logs;
  const int rounds = stress_mode() ? 90 : 6;
  KillSoak soak{dirs, logs.path, 4, rounds, 24, 200, 0, {}, {}};
  soak.stuck_after_s = 20;
  soak.unstick = [](size_t m) { share_->unstick(m); };
  soak.before_round = [&](int round) {
    if (round == rounds / 3) share_->kill_brick(1);
    if (round == 2 * rounds / 3) {
      share_->restart_bricks();
      std::string info;
      EXPECT_TRUE(share_->healed(&info)) << info;
    }
  };
  KillSoakResult result;
  kill_soak(soak, &result);
  print_kill_soak("replica 3 kill rounds, a brick down for a third of them", soak, result);
  EXPECT_GT(result.acknowledged, soak.rounds);
  std::string info;
  EXPECT_TRUE(share_->healed(&info)) << info;
  EXPECT_EQ(info.find("split-brain"), std::string::npos) << info;
}

// How often a writer killed on a FUSE mount hangs it, for each way of
// waiting for a header or node lock another program holds: many short
// non-blocking calls with pauses between them (the engine's way), or one
// call that waits in the kernel. Printed, for the choice between them.
TEST_F(Share, HangsPerKillForEachWayOfWaitingForALock) {
  const int rounds = stress_mode() ? 60 : 4;
  for (bool in_kernel : {false, true}) {
    lck_wait_in_kernel = in_kernel;  // the writers are forked from here
    std::vector<std::string> dirs = new_set(in_kernel ? "wait-kernel" : "wait-tries");
    TempDir logs;
    KillSoak soak{dirs, logs.path, 4, rounds, 24, 200, 0, {}, {}};
    soak.stuck_after_s = 20;
    soak.unstick = [](size_t m) { share_->unstick(m); };
    KillSoakResult result;
    kill_soak(soak, &result);
    lck_wait_in_kernel = false;
    std::printf(
        "locks waited for %s: %d writers killed, %ld hung their mount (%ld acknowledged "
        "changes, lost %ld)\n",
        in_kernel ? "in one blocking call" : "by non-blocking tries", rounds * soak.writers,
        result.unstuck, result.acknowledged, result.lost);
    EXPECT_EQ(result.lost, 0);
  }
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
