// Writers killed with SIGKILL at random moments, round after round: every
// acknowledged change must be on disk as acknowledged, check must find no
// more than an interrupted change leaves, and rebuild must make it clean.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "isam.h"
#include "set_fixture.h"

namespace {

void log_line(int fd, const std::string& s) {
  std::string line = s + "\n";
  if (write(fd, line.data(), line.size()) != ssize_t(line.size())) _exit(21);
}

// The card numbers writer w has in the set now.
std::vector<uint16_t> live_numbers(int w) {
  std::vector<uint16_t> out;
  CardRecord probe = test_card(w, 0, 0), card;
  std::string key = card_key_of(probe);
  int rc = isam_read_ge(CARD_INDEX, key.data(), &card);
  while (rc == 0 && std::memcmp(card_key_of(card).data(), key.data(), 8) == 0) {
    out.push_back(card.card_number);
    rc = isam_read_next(CARD_INDEX, &card);
  }
  isam_lock(ISAM_LOCK_OFF);
  return out;
}

// One writer: random adds (alone and in batches), rewrites and deletes of
// its own cards, each announced in its log before the call and acknowledged
// ("K") or refused ("F code") after it. Runs until it is killed.
[[noreturn]] void writer(const std::string& dir, int w, const std::string& log_path, unsigned seed,
                         long serial) {
  int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0 || isam_open((dir + "/ORVANE.DDL").c_str()) != 0) _exit(20);
  std::mt19937 rng(seed);
  std::vector<uint16_t> live = live_numbers(w);
  std::set<uint16_t> taken(live.begin(), live.end());
  for (;;) {
    int what = int(rng() % 10);
    if (live.size() < 5) what = 0;
    if (what == 4 && live.size() < 400) {
      // A batch of adds, announced card by card and acknowledged at once.
      std::string line = "B";
      std::vector<uint16_t> numbers;
      bool begun = isam_batch_begin(CARD_DATA_FILE) == 0;
      for (int i = 0; i < 3 && begun; ++i) {
        uint16_t n;
        do n = uint16_t(1 + rng() % 60000);
        while (taken.count(n));
        taken.insert(n);
        numbers.push_back(n);
        CardRecord card = test_card(w, n, ++serial);
        line += " " + std::to_string(n) + " " + std::to_string(serial);
        if (isam_batch_add(&card) != 0) begun = false;
      }
      if (!begun) {
        log_line(log, "E batch " + std::to_string(isam_error));
        _exit(23);
      }
      log_line(log, line);
      int rc = isam_batch_commit(nullptr, nullptr);
      isam_batch_end();
      log_line(log, rc == 0 ? "K" : "E commit " + std::to_string(rc));
      if (rc != 0) _exit(23);
      live.insert(live.end(), numbers.begin(), numbers.end());
      continue;
    }
    if (what < 5 && live.size() < 400) {
      uint16_t n;
      do n = uint16_t(1 + rng() % 60000);
      while (taken.count(n));
      CardRecord card = test_card(w, n, ++serial);
      log_line(log, "A " + std::to_string(n) + " " + std::to_string(serial));
      isam_lock(ISAM_LOCK_OFF);
      int rc = isam_lock(ISAM_LOCK_ON_CHECKED) == 0 ? isam_add_record(CARD_DATA_FILE, &card)
                                                    : isam_error;
      isam_lock(ISAM_LOCK_OFF);
      log_line(log, rc == 0 ? "K" : "F " + std::to_string(rc));
      if (rc == 0) live.push_back(n), taken.insert(n);
      continue;
    }
    size_t i = rng() % live.size();
    uint16_t n = live[i];
    static CardRecord current;  // the engine keeps the address of the current record
    CardRecord probe = test_card(w, n, 0);
    isam_lock(ISAM_LOCK_OFF);
    if (isam_lock(ISAM_LOCK_ON_CHECKED) != 0 ||
        isam_read_eq(CARD_INDEX, card_key_of(probe).data(), &current) != 0) {
      log_line(log, "E read " + std::to_string(n) + " " + std::to_string(isam_error));
      _exit(22);
    }
    if (what < 8) {
      CardRecord changed = test_card(w, n, ++serial);
      log_line(log, "R " + std::to_string(n) + " " + std::to_string(serial));
      int rc = isam_rewrite_record(CARD_DATA_FILE, &changed);
      isam_lock(ISAM_LOCK_OFF);
      log_line(log, rc == 0 ? "K" : "F " + std::to_string(rc));
    } else {
      log_line(log, "D " + std::to_string(n));
      int rc = isam_delete_record(CARD_DATA_FILE);
      isam_lock(ISAM_LOCK_OFF);
      log_line(log, rc == 0 ? "K" : "F " + std::to_string(rc));
      if (rc == 0) live.erase(live.begin() + long(i)), taken.erase(n);
    }
  }
}

// What the logs say the set must hold: number -> serial of each writer, and
// the one change per writer that was under way when it was killed.
struct Expected {
  std::map<int, std::map<uint16_t, long>> cards;
  struct Open {
    char op = 0;
    uint16_t number = 0;
    long serial = 0;
    std::vector<std::pair<uint16_t, long>> batch;  // 'B': number and serial of each card
  };
  std::map<int, Open> open;
  long acknowledged = 0;
};

void apply_log(const std::string& path, int w, Expected* e, std::string* error) {
  std::ifstream in(path);
  std::string line;
  Expected::Open pending;
  auto& cards = e->cards[w];
  while (std::getline(in, line)) {
    std::istringstream s(line);
    char op;
    s >> op;
    if (op == 'A' || op == 'R' || op == 'D') {
      pending = {op, 0, 0, {}};
      s >> pending.number >> pending.serial;
    } else if (op == 'B') {
      pending = {op, 0, 0, {}};
      uint16_t n;
      long serial;
      while (s >> n >> serial) pending.batch.push_back({n, serial});
    } else if (op == 'K') {
      ++e->acknowledged;
      if (pending.op == 'D')
        cards.erase(pending.number);
      else if (pending.op == 'B')
        for (auto [n, serial] : pending.batch) cards[n] = serial;
      else
        cards[pending.number] = pending.serial;
      pending = {};
    } else if (op == 'F') {
      pending = {};  // refused: nothing may have changed
    } else if (op == 'E') {
      *error += "writer " + std::to_string(w) + ": " + line + "\n";
    }
  }
  // A last line cut short by the kill counts as not written.
  if (pending.op) e->open[w] = pending;
}

// Compares the set with the expectation; the change under way in each writer
// may have happened or not.
std::string verify(const CardMap& actual, const Expected& ex) {
  const Expected* e = &ex;
  std::string problems;
  CardMap wanted;
  std::map<std::string, std::string> maybe;  // key -> the bytes it may also hold ("" = absent)
  for (const auto& [w, cards] : e->cards)
    for (const auto& [n, serial] : cards) {
      CardRecord c = test_card(w, n, serial);
      wanted[card_key_of(c)] = std::string(reinterpret_cast<const char*>(&c), sizeof c);
    }
  for (const auto& [w, o] : e->open) {
    std::vector<std::pair<uint16_t, long>> cards = o.batch;
    if (o.op != 'B') cards.push_back({o.number, o.serial});
    // Each card of a batch under way may be there or not.
    for (auto [n, serial] : cards) {
      CardRecord c = test_card(w, n, serial);
      maybe[card_key_of(c)] =
          o.op == 'D' ? "" : std::string(reinterpret_cast<const char*>(&c), sizeof c);
    }
  }
  std::set<std::string> keys;
  for (auto& kv : wanted) keys.insert(kv.first);
  for (auto& kv : actual) keys.insert(kv.first);
  for (auto& kv : maybe) keys.insert(kv.first);
  for (const std::string& k : keys) {
    auto a = actual.find(k);
    auto want = wanted.find(k);
    std::string have = a == actual.end() ? "" : a->second;
    std::string old = want == wanted.end() ? "" : want->second;
    auto m = maybe.find(k);
    if (have == old || (m != maybe.end() && have == m->second)) continue;
    problems += key_text(k) +
                (have.empty()  ? ": missing"
                 : old.empty() ? ": not expected"
                               : ": wrong bytes") +
                "\n";
  }
  return problems;
}

long serial_of(const std::string& bytes) {
  const CardRecord* c = reinterpret_cast<const CardRecord*>(bytes.data());
  return std::strtol(c->notes_1 + 7, nullptr, 10);  // after "serial "
}

// The changes under way are settled by what the set holds now.
void settle(const CardMap& actual, Expected* e) {
  for (auto& [w, o] : e->open) {
    std::vector<std::pair<uint16_t, long>> cards = o.batch;
    if (o.op != 'B') cards.push_back({o.number, o.serial});
    for (auto [n, serial] : cards) {
      auto a = actual.find(card_key_of(test_card(w, n, serial)));
      if (a == actual.end())
        e->cards[w].erase(n);
      else
        e->cards[w][n] = serial_of(a->second);
    }
  }
  e->open.clear();
}

TEST(KilledWriters, AcknowledgedChangesSurviveEveryRound) {
  const int writers = stress_mode() ? 4 : 3;
  const int rounds = stress_mode() ? 60 : 6;
  TempDir tmp;
  std::string dir = tmp.path + "/set";
  make_card_set(dir, 128);  // small nodes: splits all the time
  Expected expected;
  std::mt19937 rng(20261222);
  int survived = 0;
  std::set<std::string> findings;  // kinds of problem check found after a kill
  for (int round = 0; round < rounds; ++round) {
    std::vector<pid_t> pids;
    std::vector<std::string> logs;
    for (int w = 0; w < writers; ++w) {
      logs.push_back(tmp.path + "/log-" + std::to_string(round) + "-" + std::to_string(w));
      pid_t pid = fork();
      if (pid == 0) writer(dir, w, logs.back(), unsigned(rng()), long(round + 1) * 1000000);
      pids.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + rng() % 160));
    for (pid_t p : pids) kill(p, SIGKILL);
    std::string failures;
    for (size_t w = 0; w < pids.size(); ++w) {
      int status;
      waitpid(pids[w], &status, 0);
      if (!WIFSIGNALED(status))
        failures += "writer " + std::to_string(w) + " ended by itself with status " +
                    std::to_string(WEXITSTATUS(status)) + "\n";
      apply_log(logs[w], int(w), &expected, &failures);
    }
    ASSERT_EQ(failures, "") << "round " << round;

    CardMap actual;
    std::string error;
    ASSERT_TRUE(read_set(dir, &actual, &error)) << "round " << round << ": " << error;
    ASSERT_EQ(verify(actual, expected), "") << "round " << round;

    ASSERT_EQ(check_leftovers(dir, &findings), "") << "round " << round;
    ChildRun r = run_cardset({"rebuild", dir});
    ASSERT_EQ(r.status, 0) << "round " << round << "\n" << r.output;
    CheckResult c = check_set(dir);
    ASSERT_EQ(c.status, 0) << "round " << round << " after rebuild\n" << c.output;
    // Rebuild may bring back a change that was under way (a card written
    // but not yet indexed), never anything else.
    CardMap rebuilt;
    ASSERT_TRUE(read_set(dir, &rebuilt, &error)) << error;
    ASSERT_EQ(verify(rebuilt, expected), "") << "round " << round << " after rebuild";
    settle(rebuilt, &expected);
    ++survived;
  }
  // The record operations work on the set that the kills and rebuilds left.
  ASSERT_EQ(isam_open((dir + "/ORVANE.DDL").c_str()), 0);
  static CardRecord added = test_card(writers, 1, 1);
  CardRecord read;
  EXPECT_EQ(isam_add_record(CARD_DATA_FILE, &added), 0);
  EXPECT_EQ(isam_read_eq(CARD_INDEX, card_key_of(added).data(), &read), 0);
  EXPECT_EQ(std::memcmp(&read, &added, sizeof read), 0);
  EXPECT_EQ(isam_delete_record(CARD_DATA_FILE), 0);
  EXPECT_EQ(isam_close(), 0);
  EXPECT_EQ(check_set(dir).status, 0);

  size_t cards = 0;
  for (auto& kv : expected.cards) cards += kv.second.size();
  std::printf("kill rounds survived: %d (%d writers, %ld acknowledged changes, %zu cards)\n",
              survived, writers, expected.acknowledged, cards);
  EXPECT_GT(expected.acknowledged, rounds);
  for (const std::string& k : findings) std::printf("  check after a kill: %s\n", k.c_str());
}

}  // namespace
