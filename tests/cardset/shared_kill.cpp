// Writers that share one key space (adds, rewrites in place and to another
// key, deletes of each other's cards), SIGKILLed at random, round after
// round. After each round every key must hold, byte for byte, the effect of
// the last acknowledged change of it or of one that a kill cut off; check
// may find only what rebuild repairs; rebuild must succeed and change no key.
#include "shared_kill.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "isam.h"

namespace {

int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void log_line(int fd, const std::string& s) {
  std::string line = s + "\n";
  if (write(fd, line.data(), line.size()) != ssize_t(line.size())) _exit(21);
}

// Every card is owner 0's, so all writers meet on the same keys; the serial
// in notes_1 tells each version apart.
CardRecord shared_card(uint16_t number, long serial) { return test_card(0, number, serial); }

// The extended record of a version: its serial, and one to three chunks.
CardExt shared_ext(long serial) { return test_ext(uint16_t(serial % 3), serial); }

// One writer, until it is killed. Each change is logged before the call
// ("S op number new_number serial time") and after it ("E result time");
// a rewrite or delete first reads the card (unlogged: a read changes nothing).
[[noreturn]] void writer(const std::string& dir, const std::string& log_path, unsigned seed,
                         long serial, int numbers, bool extended) {
  int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) _exit(20);
  if (isam_open((dir + "/ORVANE.DDL").c_str()) != 0) {
    std::fprintf(stderr, "writer in %s: isam_open gave %d (file %d)\n", dir.c_str(), isam_error,
                 isam_error_file);
    _exit(20);
  }
  std::mt19937 rng(seed);
  static CardRecord current, changed;  // the engine keeps the addresses
  CardExt current_ext;
  for (;;) {
    int what = int(rng() % 10);
    uint16_t n = uint16_t(1 + rng() % unsigned(numbers));
    uint16_t m = n;
    char op = 'A';
    isam_lock(ISAM_LOCK_OFF);
    if (isam_lock(ISAM_LOCK_ON_CHECKED) != 0) _exit(22);
    if (what >= 3) {
      CardRecord probe = shared_card(n, 0);
      if (isam_read_eq(CARD_INDEX, card_key_of(probe).data(), &current) != 0) continue;
      if (extended && card_ext_read(&current, &current_ext) != 0) continue;
      op = what < 6 ? 'R' : what < 8 ? 'M' : 'D';
      while (op == 'M' && m == n) m = uint16_t(1 + rng() % unsigned(numbers));
    }
    changed = shared_card(op == 'M' ? m : n, ++serial);
    log_line(log, std::string("S ") + op + " " + std::to_string(n) + " " + std::to_string(m) + " " +
                      std::to_string(serial) + " " + std::to_string(now_ns()));
    int rc;
    if (!extended)
      rc = op == 'A'   ? isam_add_record(CARD_DATA_FILE, &changed)
           : op == 'D' ? isam_delete_record(CARD_DATA_FILE)
                       : isam_rewrite_record(CARD_DATA_FILE, &changed);
    else
      rc = op == 'A'   ? card_ext_add(&changed, shared_ext(serial))
           : op == 'D' ? card_ext_delete(current, current_ext)
                       : card_ext_rewrite(current, current_ext, &changed, shared_ext(serial));
    log_line(log, "E " + std::to_string(rc) + " " + std::to_string(now_ns()));
  }
}

// One change's effect on one key: the serial it leaves, or 0 for none.
struct Effect {
  int64_t start, end;
  bool acknowledged;  // else cut off by the kill (refused changes have none)
  long serial;
};
using Effects = std::map<uint16_t, std::vector<Effect>>;

// Reads one writer's log into the effects of its changes on each key; a
// change without its end line was cut off at kill_time.
void read_log(const std::string& path, int64_t kill_time, Effects* effects, long* acknowledged) {
  std::ifstream in(path);
  std::string line;
  char op = 0;
  long n = 0, m = 0, serial = 0;
  int64_t start = 0;
  auto add = [&](int64_t end, bool ack) {
    if (op == 'A' || op == 'R') (*effects)[uint16_t(n)].push_back({start, end, ack, serial});
    if (op == 'D' || op == 'M') (*effects)[uint16_t(n)].push_back({start, end, ack, 0});
    if (op == 'M') (*effects)[uint16_t(m)].push_back({start, end, ack, serial});
  };
  while (std::getline(in, line)) {
    std::istringstream s(line);
    char kind;
    s >> kind;
    if (kind == 'S') {
      if (!(s >> op >> n >> m >> serial >> start)) op = 0;  // cut short by the kill
    } else if (kind == 'E' && op) {
      int rc;
      int64_t end;
      if (!(s >> rc >> end)) break;  // cut short: still under way
      if (rc == 0) add(end, true), ++*acknowledged;
      op = 0;
    }
  }
  if (op) add(kill_time, false);
}

// Whether a key may hold `serial` (0: absent): the value it had when the
// round began, unless a change acknowledged in the round came after; or the
// effect of a change of the round that no acknowledged change strictly
// followed.
bool may_hold(const std::vector<Effect>& changes, long initial, long serial) {
  bool any_acknowledged = false;
  for (const Effect& e : changes) any_acknowledged = any_acknowledged || e.acknowledged;
  if (!any_acknowledged && serial == initial) return true;
  for (const Effect& e : changes) {
    if (e.serial != serial) continue;
    bool followed = false;
    for (const Effect& later : changes)
      followed = followed || (later.acknowledged && later.start > e.end);
    if (!followed) return true;
  }
  return false;
}

// Whether a card's extended record (as read_set gives it after the card's
// bytes) is the one written with the card's version: its items, and the
// UID a rewrite adds.
bool ext_of_version(const std::string& read, long serial) {
  std::string want = ext_text(shared_ext(serial));
  if (read.compare(0, want.size(), want) != 0) return false;
  std::string rest = read.substr(want.size());
  return rest.empty() ||
         (rest.compare(0, 3 + std::to_string(CX_UID).size(), std::to_string(CX_UID) + "/=c") == 0 &&
          std::count(rest.begin(), rest.end(), '\n') == 1);
}

// number -> serial of every key, read by exact key and in key order (which
// must agree); every card must have the bytes of the version it names, and
// with extended records the record of that version.
bool read_numbers(const std::string& dir, int numbers, bool extended, std::map<uint16_t, long>* out,
                  std::string* error) {
  std::vector<std::string> keys;
  for (int n = 1; n <= numbers; ++n) keys.push_back(card_key_of(shared_card(uint16_t(n), 0)));
  CardMap exact, ordered;
  if (!read_keys(dir, keys, &exact, error) || !read_set(dir, &ordered, error)) return false;
  if (exact != ordered) {
    *error = "exact reads and reads in key order differ";
    return false;
  }
  out->clear();
  for (const auto& [key, bytes] : exact) {
    const CardRecord* c = reinterpret_cast<const CardRecord*>(bytes.data());
    long serial = std::strtol(c->notes_1 + 7, nullptr, 10);
    CardRecord want = shared_card(c->card_number, serial);
    if (bytes.compare(0, sizeof want, reinterpret_cast<const char*>(&want), sizeof want) != 0) {
      *error = "card " + std::to_string(c->card_number) + " holds bytes no change wrote";
      return false;
    }
    std::string ext = bytes.size() > sizeof want ? bytes.substr(sizeof want + 1) : "";
    if (extended ? !ext_of_version(ext, serial) : !ext.empty()) {
      *error = "card " + std::to_string(c->card_number) + " (serial " + std::to_string(serial) +
               ") holds an extended record of another version:\n" + ext.substr(0, 200);
      return false;
    }
    (*out)[c->card_number] = serial;
  }
  return true;
}

// The keys that hold what no change of the round can have left.
std::string lost_keys(const std::map<uint16_t, long>& now, const std::map<uint16_t, long>& initial,
                      const Effects& effects, int numbers, long* lost) {
  std::string out;
  for (int n = 1; n <= numbers; ++n) {
    auto at = [](const std::map<uint16_t, long>& m, int k) {
      auto i = m.find(uint16_t(k));
      return i == m.end() ? 0L : i->second;
    };
    auto e = effects.find(uint16_t(n));
    static const std::vector<Effect> none;
    if (may_hold(e == effects.end() ? none : e->second, at(initial, n), at(now, n))) continue;
    ++*lost;
    out += "card " + std::to_string(n) + " holds serial " + std::to_string(at(now, n)) + "\n";
  }
  return out;
}

}  // namespace

void kill_soak(const KillSoak& soak, KillSoakResult* result) {
  const std::string& dir = soak.dirs[0];
  const int writers = soak.writers, numbers = soak.numbers;
  std::mt19937 rng(20261225);
  std::map<uint16_t, long> state;  // number -> serial at the start of the round
  long& acknowledged = result->acknowledged;
  long& lost = result->lost;
  for (int round = 0; round < soak.rounds; ++round) {
    if (soak.before_round) soak.before_round(round);
    std::vector<pid_t> pids;
    std::vector<std::string> logs;
    for (int w = 0; w < writers; ++w) {
      logs.push_back(soak.log_dir + "/log-" + std::to_string(round) + "-" + std::to_string(w));
      std::fflush(stdout);
      // Writers take the folders in turn: on a share, each its own mount.
      const std::string& own = soak.dirs[size_t(w) % soak.dirs.size()];
      pid_t pid = fork();
      if (pid == 0)
        writer(own, logs.back(), unsigned(rng()), (long(round) * 16 + w + 1) * 1000000, numbers,
               soak.extended);
      pids.push_back(pid);
    }
    // Each writer is killed at a moment of its own.
    std::vector<int64_t> kill_times(static_cast<size_t>(writers));
    std::this_thread::sleep_for(
        std::chrono::milliseconds(soak.run_ms + rng() % unsigned(4 * soak.run_ms)));
    for (int w = 0; w < writers; ++w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 15));
      kill(pids[size_t(w)], SIGKILL);
      kill_times[size_t(w)] = now_ns();
    }
    Effects effects;
    for (int w = 0; w < writers; ++w) {
      int status;
      pid_t pid = pids[size_t(w)];
      bool ended = false;
      for (int tenth = 0; soak.unstick && tenth < soak.stuck_after_s * 10 && !ended; ++tenth) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!ended && soak.unstick) {
        soak.unstick(size_t(w) % soak.dirs.size());
        ++result->unstuck;
      }
      if (!ended) waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": writer " << w
                                       << " ended by itself, status " << WEXITSTATUS(status);
      read_log(logs[size_t(w)], kill_times[size_t(w)], &effects, &acknowledged);
    }

    std::map<uint16_t, long> now, rebuilt;
    std::string error;
    ASSERT_TRUE(read_numbers(dir, numbers, soak.extended, &now, &error))
        << "round " << round << ": " << error;
    EXPECT_EQ(lost_keys(now, state, effects, numbers, &lost), "") << "round " << round;
    ASSERT_EQ(check_leftovers(dir, &result->findings), "") << "round " << round;
    ChildRun r = run_cardset({"rebuild", dir});
    result->refusals += r.status != 0;
    ASSERT_EQ(r.status, 0) << "round " << round << "\n" << r.output;
    result->recovered += r.output.find("RECOVERED-") != std::string::npos;
    ASSERT_EQ(check_set(dir).status, 0) << "round " << round << " after rebuild";
    ASSERT_TRUE(read_numbers(dir, numbers, soak.extended, &rebuilt, &error))
        << "round " << round << ": " << error;
    // Rebuild brings nothing back and loses nothing a reader could see. An
    // index that reaches none of the cards with a key (the writers killed in
    // their first adds to an empty set, before a key went in) counts as lost:
    // rebuild then indexes every card, each the effect of a cut-off change.
    if (now.empty() && !rebuilt.empty())
      EXPECT_EQ(lost_keys(rebuilt, state, effects, numbers, &lost), "")
          << "round " << round << ": an index that reached no card, rebuilt";
    else
      EXPECT_EQ(rebuilt, now) << "round " << round;
    state = rebuilt;
    ++result->rounds;
  }
}

void print_kill_soak(const char* what, const KillSoak& soak, const KillSoakResult& r) {
  std::printf(
      "%s: %d rounds (%d writers, %d keys), %ld acknowledged changes, "
      "lost: %ld, rebuild refusals: %ld, rounds with a recovery file: %ld",
      what, r.rounds, soak.writers, soak.numbers, r.acknowledged, r.lost, r.refusals, r.recovered);
  if (soak.unstick)
    std::printf(", killed writers stuck in the file system and freed: %ld", r.unstuck);
  std::printf("\n");
  for (const std::string& k : r.findings) std::printf("  check after a kill: %s\n", k.c_str());
}
