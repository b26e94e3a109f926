// The card program in-process on the in-memory display: the command loop is
// fed scripted keys and its CPU time per key is measured for Space, a search,
// an add, a page of the list and a find that reads every card, on a set of
// fictional cards.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_cardprog.h"
#include "bench_report.h"
#include "bench_run.h"
#include "cardfile.h"
#include "screen.h"

namespace {

constexpr long kSpaces = 5000;
constexpr long kSearches = 1000;
constexpr long kAdds = 1000;
constexpr long kListPages = 200;
constexpr long kFinds = 5;

double cpu_us() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

void type_name(std::vector<int>* keys, const char* field, int letters) {
  for (int k = 0; k < letters && field[k] != ' ' && field[k] != '\0'; ++k)
    keys->push_back(field[k]);
  keys->push_back(KC_ENTER);
}

// One run of the command loop over a script that ends with F10; the CPU time
// it took per command and the keys it read.
struct Session {
  double us = 0;
  long keys = 0;
};

Session run_script(std::vector<int> keys) {
  keys.push_back(KC_F10);
  Session s;
  s.keys = static_cast<long>(keys.size());
  kbd_memory_feed(keys);
  double t0 = cpu_us();
  card_command_loop();
  s.us = cpu_us() - t0;
  return s;
}

struct Figures {
  bool ok;
  double space_key, search_key, search_command, add_key, add_command;
  double list_key, find_key, find_command;
};

Figures measure(long n) {
  Figures f{};
  vid_memory_select();
  kbd_memory_feed({KC_ENTER});  // leaves the help panel
  card_start();

  // Searches for the names of stored cards: first name, Enter, last name,
  // Enter (Enter on the last field ends the form and searches).
  std::vector<int> keys;
  CardRecord card;
  for (long j = 0; j < kSearches; ++j) {
    bench_make_card(bench_mix(static_cast<uint32_t>(j) ^ 0x51ed27U) % static_cast<uint32_t>(n),
                    &card);
    keys.push_back(KC_F7);
    type_name(&keys, card.first_name, 4);
    type_name(&keys, card.last_name, 4);
  }
  Session search = run_script(keys);

  // Space from the first card on (a search with blank names finds it).
  run_script({KC_F7, KC_ENTER, KC_ENTER});
  Session space = run_script(std::vector<int>(std::min(kSpaces, n - 1), ' '));

  // Adds of new cards: both names and a city, then Esc, which stores.
  keys.clear();
  for (long j = 0; j < kAdds; ++j) {
    bench_make_card(static_cast<uint32_t>(n + j), &card);
    keys.push_back(KC_F6);
    type_name(&keys, card.first_name, 19);
    type_name(&keys, card.last_name, 19);
    for (const char* c = "Pellin"; *c; ++c) keys.push_back(*c);
    keys.push_back(KC_ESC);
  }
  Session add = run_script(keys);

  // The list from the first card, a page down at a time (each page read
  // afresh, its counter from the whole index), then Esc.
  run_script({KC_HOME});
  keys.assign(1, 'L');
  keys.insert(keys.end(), kListPages, KC_PGDN);
  keys.push_back(KC_ESC);
  Session list = run_script(keys);

  // Finds of a text no card holds: each reads every card once around the set.
  // The first is typed, the others are n (find again).
  keys.assign(1, 'F');
  for (const char* c = "no card holds this"; *c; ++c) keys.push_back(*c);
  keys.push_back(KC_ENTER);
  keys.insert(keys.end(), kFinds - 1, 'n');
  Session find = run_script(keys);
  card_finish();

  f.ok = !kbd_quit_requested();
  f.space_key = space.us / double(space.keys);
  f.search_key = search.us / double(search.keys);
  f.search_command = search.us / double(kSearches);
  f.add_key = add.us / double(add.keys);
  f.add_command = add.us / double(kAdds);
  f.list_key = list.us / double(list.keys);
  f.find_key = find.us / double(find.keys);
  f.find_command = find.us / double(kFinds);
  return f;
}

}  // namespace

void bench_card_program(const std::string& cardset, const std::string& work_dir, long n) {
  std::string dir = work_dir + "/card-program";
  bench_engine_configure(cardset.c_str(), 0);
  if (!bench_engine_store || !bench_prefill(*bench_engine_store, dir, n)) {
    std::fprintf(stderr, "bench: could not make the card program's set in %s\n", dir.c_str());
    return;
  }
  // In a child of its own, like every other run: the program's globals and
  // the chdir stay there.
  int fds[2];
  if (pipe(fds) != 0) return;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Figures f{};
    if (chdir(dir.c_str()) == 0) f = measure(n);
    ssize_t w = write(fds[1], &f, sizeof f);
    _exit(w == static_cast<ssize_t>(sizeof f) && f.ok ? 0 : 1);
  }
  close(fds[1]);
  Figures f{};
  bool got = pid > 0 && read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  bench_remove_tree(dir);
  if (!got || !f.ok) {
    std::fprintf(stderr, "bench: the card program's run failed\n");
    return;
  }
  const char* g = "card_program";
  bench_report_row(g, "space_per_key", n, 1, f.space_key, BENCH_NONE);
  bench_report_row(g, "search_per_key", n, 1, f.search_key, BENCH_NONE);
  bench_report_row(g, "search_per_command", n, 1, f.search_command, BENCH_NONE);
  bench_report_row(g, "add_per_key", n, 1, f.add_key, BENCH_NONE);
  bench_report_row(g, "add_per_command", n, 1, f.add_command, BENCH_NONE);
  bench_report_row(g, "list_page_per_key", n, 1, f.list_key, BENCH_NONE);
  bench_report_row(g, "find_per_key", n, 1, f.find_key, BENCH_NONE);
  bench_report_row(g, "find_all_per_command", n, 1, f.find_command, BENCH_NONE);
  bench_report_table(
      g, "Card program in-process on the in-memory display (us of CPU; no SQLite side)");
}
