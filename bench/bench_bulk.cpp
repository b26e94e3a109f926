// Whole-set work beside SQLite on the same plain cards and the same disk:
// cardset import against the sqlite3 shell's .import into a keyed table in
// one transaction, the exports against a SELECT of every row in key order,
// cardset query and the card program's find against a WHERE over every text
// column with instr(lower(...)), and a page of the card program's list
// against 17 rows in key order from a key. Every figure is wall time, since
// on a share the time goes to the network, not to the processor.
#include "bench_bulk.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_report.h"
#include "bench_run.h"
#include "cardfile.h"
#include "screen.h"

namespace {

constexpr const char* kPeer = "sqlite_shell";
constexpr long kListPages = 100;
constexpr long kFinds = 3;
constexpr int kPageRows = 17;
// The columns of the CSV both sides import, as cardset export writes them.
const char* const kColumns[] = {"first_name", "last_name", "company",  "street_1",    "street_2",
                                "street_3",   "city",      "province", "postal_code", "number_1",
                                "number_2",   "list_1",    "list_2",   "date_stamp",  "time_stamp",
                                "notes_1",    "notes_2",   "email"};
constexpr int kColumnCount = sizeof kColumns / sizeof kColumns[0];
// The text no card holds, which find and the WHERE look for in every card.
constexpr const char* kAbsent = "no card holds this";

double now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

std::string trimmed(const char* field, size_t width) {
  size_t n = strnlen(field, width - 1);
  while (n > 0 && field[n - 1] == ' ') --n;
  return std::string(field, n);
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Card i as a CSV row; its e-mail address names it alone, so it keys
// SQLite's table with the names.
std::string csv_row(uint32_t i) {
  CardRecord c;
  bench_make_card(i, &c);
  std::string first = trimmed(c.first_name, sizeof c.first_name);
  std::string last = trimmed(c.last_name, sizeof c.last_name);
  const std::string fields[kColumnCount] = {
      first,
      last,
      trimmed(c.company, sizeof c.company),
      trimmed(c.street_1, sizeof c.street_1),
      trimmed(c.street_2, sizeof c.street_2),
      trimmed(c.street_3, sizeof c.street_3),
      trimmed(c.city, sizeof c.city),
      trimmed(c.province, sizeof c.province),
      trimmed(c.postal_code, sizeof c.postal_code),
      trimmed(c.number_1, sizeof c.number_1),
      trimmed(c.number_2, sizeof c.number_2),
      trimmed(c.list_1, sizeof c.list_1),
      trimmed(c.list_2, sizeof c.list_2),
      trimmed(c.date_stamp, sizeof c.date_stamp),
      trimmed(c.time_stamp, sizeof c.time_stamp),
      trimmed(c.notes_1, sizeof c.notes_1),
      trimmed(c.notes_2, sizeof c.notes_2),
      lower(first) + "." + lower(last) + "." + std::to_string(i) + "@example.org"};
  std::string row;
  for (int k = 0; k < kColumnCount; ++k) {
    if (k) row += ',';
    // The invented texts hold no comma, quote or line break.
    row += fields[k];
  }
  return row + "\n";
}

bool write_csv(const std::string& path, long n) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::string head;
  for (int k = 0; k < kColumnCount; ++k) head += std::string(k ? "," : "") + kColumns[k];
  std::fputs((head + "\n").c_str(), f);
  for (long i = 0; i < n; ++i) std::fputs(csv_row(uint32_t(i)).c_str(), f);
  return std::fclose(f) == 0;
}

struct Run {
  bool ok = false;
  double us = 0;
  long peak_kib = 0;
};

// Where the programs' standard error goes: their summaries would fill the
// bench's output; a failure shows what it said.
std::string error_log = "/dev/null";

// Runs a program with its standard output to out_path (or nowhere); wall
// time and peak memory. Exit codes up to `most_ok` count as success (query
// gives 1 when no card matches).
Run run_program(const std::vector<std::string>& args, const std::string& out_path,
                int most_ok = 0) {
  Run r;
  std::fflush(nullptr);
  double t0 = now_us();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = out_path.empty() ? ::open("/dev/null", O_WRONLY)
                              : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(error_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || err < 0 || dup2(err, 2) < 0) _exit(126);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return r;
  int status = 0;
  rusage use{};
  if (wait4(pid, &status, 0, &use) != pid) return r;
  r.us = now_us() - t0;
  r.peak_kib = use.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) <= most_ok;
  if (!r.ok) {
    std::string line;
    for (const std::string& a : args) line += " " + a;
    std::fprintf(stderr, "bench: bulk: failed (status %d):%s\n", status, line.c_str());
    if (std::FILE* said = std::fopen(error_log.c_str(), "r")) {
      char text[512];
      while (std::fgets(text, sizeof text, said)) std::fputs(text, stderr);
      std::fclose(said);
    }
  }
  return r;
}

// The fastest of the runs; any failed run fails the figure.
void keep_fastest(Run* best, const Run& run, bool first) {
  if (first || !run.ok) {
    if (first || best->ok) *best = run;
    return;
  }
  if (!best->ok) return;
  if (run.us < best->us) best->us = run.us;
  if (run.peak_kib > best->peak_kib) best->peak_kib = run.peak_kib;
}

double us_of(const Run& r) { return r.ok ? r.us : BENCH_NONE; }
double kib_of(const Run& r) { return r.ok ? double(r.peak_kib) : BENCH_NONE; }

std::string sqlite_schema() {
  std::string s = "CREATE TABLE cards(";
  for (int k = 0; k < kColumnCount; ++k) s += std::string(kColumns[k]) + " TEXT, ";
  return s + "PRIMARY KEY(last_name, first_name, email)) WITHOUT ROWID;";
}

std::string key_order() { return " ORDER BY last_name, first_name, email"; }

std::string every_column() {
  std::string s;
  for (int k = 0; k < kColumnCount; ++k) s += std::string(k ? ", " : "") + kColumns[k];
  return s;
}

std::string where_any_holds(const char* text) {
  std::string s = " WHERE ";
  for (int k = 0; k < kColumnCount; ++k)
    s += std::string(k ? " OR " : "") + "instr(lower(" + kColumns[k] + "), '" + text + "')";
  return s;
}

// A fresh set in dir holding the cards of csv, made by cardset import.
Run ours_import(const std::string& cardset, const std::string& dir, const std::string& csv) {
  bench_remove_tree(dir);
  Run init = run_program({cardset, "init", dir}, "");
  if (!init.ok) return init;
  return run_program({cardset, "import", dir, csv}, "");
}

Run sqlite_import(const std::string& db, const std::string& csv) {
  ::unlink(db.c_str());
  Run schema = run_program({"sqlite3", db, sqlite_schema()}, "");
  if (!schema.ok) return schema;
  return run_program({"sqlite3", db, ".import --csv --skip 1 " + csv + " cards"}, "");
}

// The card program in-process on the memory display, in its own child (its
// globals and chdir stay there): wall µs of one find of a text no card holds,
// and of one page down in the list.
struct ProgramFigures {
  bool ok = false;
  double find_us = 0, page_us = 0;
};

double timed_script(std::vector<int> keys) {
  keys.push_back(KC_F10);
  kbd_memory_feed(keys);
  double t0 = now_us();
  card_command_loop();
  return now_us() - t0;
}

ProgramFigures program_figures(const std::string& dir) {
  ProgramFigures f;
  int fds[2];
  if (pipe(fds) != 0) return f;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    ProgramFigures mine;
    if (chdir(dir.c_str()) == 0) {
      vid_memory_select();
      kbd_memory_feed({KC_ENTER});  // leaves the help panel
      card_start();
      std::vector<int> keys(1, 'F');
      for (const char* c = kAbsent; *c; ++c) keys.push_back(*c);
      keys.push_back(KC_ENTER);
      keys.insert(keys.end(), kFinds - 1, 'n');
      mine.find_us = timed_script(keys) / double(kFinds);
      // The list opened on the first card, then paged down: the time of the
      // pages alone, without the opening.
      timed_script({KC_HOME});
      double open = timed_script({'L', KC_ESC});
      keys.assign(1, 'L');
      keys.insert(keys.end(), kListPages, KC_PGDN);
      keys.push_back(KC_ESC);
      mine.page_us = (timed_script(keys) - open) / double(kListPages);
      mine.ok = card_finish() == 0 && !kbd_quit_requested();
    }
    ssize_t w = write(fds[1], &mine, sizeof mine);
    _exit(w == static_cast<ssize_t>(sizeof mine) ? 0 : 1);
  }
  close(fds[1]);
  bool got = pid > 0 && read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  if (!got) f.ok = false;
  return f;
}

// SQLite's side of find and of a list page, in-process through the library:
// the WHERE over every column, and 17 rows in key order from a key.
struct SqliteFigures {
  bool ok = false;
  double find_us = 0, page_us = 0;
};

SqliteFigures sqlite_figures(const std::string& db_path) {
  SqliteFigures f;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "bench: bulk: %s: %s\n", db_path.c_str(), sqlite3_errmsg(db));
    sqlite3_close(db);
    return f;
  }
  sqlite3_stmt* find = nullptr;
  sqlite3_stmt* page = nullptr;
  std::string find_sql = "SELECT " + every_column() + " FROM cards" + where_any_holds(kAbsent) +
                         key_order() + " LIMIT 1";
  std::string page_sql = "SELECT " + every_column() +
                         " FROM cards WHERE (last_name, first_name, email) > (?1, ?2, ?3)" +
                         key_order() + " LIMIT " + std::to_string(kPageRows);
  bool ok = sqlite3_prepare_v2(db, find_sql.c_str(), -1, &find, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, page_sql.c_str(), -1, &page, nullptr) == SQLITE_OK;
  double t0 = now_us();
  for (long k = 0; ok && k < kFinds; ++k) {
    int rc;
    while ((rc = sqlite3_step(find)) == SQLITE_ROW) {
    }
    ok = rc == SQLITE_DONE && sqlite3_reset(find) == SQLITE_OK;
  }
  f.find_us = (now_us() - t0) / double(kFinds);
  // Each page starts after the last row of the one before, as a page down does.
  std::string at[3] = {"", "", ""};
  t0 = now_us();
  for (long p = 0; ok && p < kListPages; ++p) {
    for (int k = 0; k < 3; ++k)
      sqlite3_bind_text(page, k + 1, at[k].c_str(), int(at[k].size()), SQLITE_TRANSIENT);
    int rc, rows = 0;
    while ((rc = sqlite3_step(page)) == SQLITE_ROW) {
      ++rows;
      at[0] = reinterpret_cast<const char*>(sqlite3_column_text(page, 1));
      at[1] = reinterpret_cast<const char*>(sqlite3_column_text(page, 0));
      at[2] = reinterpret_cast<const char*>(sqlite3_column_text(page, kColumnCount - 1));
    }
    ok = rc == SQLITE_DONE && sqlite3_reset(page) == SQLITE_OK;
    // Past the last card the pages begin again at the first.
    if (rows < kPageRows) at[0] = at[1] = at[2] = "";
  }
  f.page_us = (now_us() - t0) / double(kListPages);
  if (!ok) std::fprintf(stderr, "bench: bulk: %s: %s\n", db_path.c_str(), sqlite3_errmsg(db));
  sqlite3_finalize(find);
  sqlite3_finalize(page);
  sqlite3_close(db);
  f.ok = ok;
  return f;
}

// A row in both files: SQLite is the one peer of these rows.
void report(const std::string& group, const std::string& operation, long n, double ours,
            const char* peer, double value) {
  bench_report_row(group, operation, n, 1, ours, value);
  bench_report_peer(group, operation, n, 1, ours, peer, value);
}

void report(const char* group, const char* operation, long n, const Run& ours, const Run& peer) {
  report(group, operation, n, us_of(ours), kPeer, us_of(peer));
}

}  // namespace

void bench_bulk(const BulkPlan& plan) {
  const char* group = plan.group.c_str();
  std::string base = plan.dir + "/bulk";
  bench_remove_tree(base);
  if (!bench_make_dir(base)) {
    std::fprintf(stderr, "bench: bulk: cannot make %s\n", base.c_str());
    return;
  }
  error_log = plan.dir + "/bulk-stderr.log";
  std::string csv = base + "/cards.csv", small_csv = base + "/import.csv";
  std::string set = base + "/set", db = base + "/cards.db";
  if (!write_csv(csv, plan.n) || !write_csv(small_csv, plan.import_n)) {
    std::fprintf(stderr, "bench: bulk: cannot write the cards in %s\n", base.c_str());
    return;
  }
  const std::string& cs = plan.cardset;
  long repeat = plan.repeat < 1 ? 1 : plan.repeat;

  // Import of import_n cards into a fresh set, beside .import into a fresh
  // table; each side in turn.
  Run ours, peer;
  for (long r = 0; r < repeat; ++r) {
    keep_fastest(&ours, ours_import(cs, base + "/import-set", small_csv), r == 0);
    keep_fastest(&peer, sqlite_import(base + "/import.db", small_csv), r == 0);
  }
  report(group, "import", plan.import_n, ours, peer);
  report("memory", std::string("peak_kib_import_") + group, plan.import_n, kib_of(ours), kPeer,
         kib_of(peer));
  bench_remove_tree(base + "/import-set");
  ::unlink((base + "/import.db").c_str());

  // The set and the table of n cards every other row reads: on a share made
  // where the figures were not taken, when asked to (an import of many cards
  // there takes long), and copied in.
  Run made = plan.make_dir.empty() ? ours_import(cs, set, csv)
                                   : ours_import(cs, plan.make_dir + "/bulk-set", csv);
  Run table = sqlite_import(plan.make_dir.empty() ? db : plan.make_dir + "/bulk.db", csv);
  if (!made.ok || !table.ok) {
    std::fprintf(stderr, "bench: bulk: could not make the set or the table of %ld cards\n", plan.n);
    return;
  }
  if (!plan.make_dir.empty()) {
    bool copied = run_program({"cp", "-r", plan.make_dir + "/bulk-set", set}, "").ok &&
                  run_program({"cp", plan.make_dir + "/bulk.db", db}, "").ok;
    bench_remove_tree(plan.make_dir + "/bulk-set");
    ::unlink((plan.make_dir + "/bulk.db").c_str());
    if (!copied) {
      std::fprintf(stderr, "bench: bulk: could not copy the set to %s\n", base.c_str());
      return;
    }
  }

  // What the exports and the queries write goes to the disk on both sides:
  // the share's rows are about reading the set there.
  std::string out = (plan.make_dir.empty() ? base : plan.make_dir) + "/bulk-out";
  std::string select = "SELECT " + every_column() + " FROM cards" + key_order();
  Run sel;
  for (long r = 0; r < repeat; ++r)
    keep_fastest(&sel, run_program({"sqlite3", "-csv", "-header", db, select}, out), r == 0);
  for (const char* layout : {"csv", "comma", "vcard", "ldif"}) {
    Run e;
    for (long r = 0; r < repeat; ++r)
      keep_fastest(&e, run_program({cs, "export", set, "--layout", layout, "-o", out}, ""), r == 0);
    report(group, (std::string("export_") + layout).c_str(), plan.n, e, sel);
  }

  // A query for the last name of one card: the whole set is read, a few match.
  CardRecord one;
  bench_make_card(uint32_t(plan.n / 2), &one);
  std::string word = lower(trimmed(one.last_name, sizeof one.last_name));
  std::string where = "SELECT email, first_name, last_name, company FROM cards WHERE ";
  const char* const asked[] = {"first_name", "last_name", "company", "email"};
  for (const char* col : asked)
    where +=
        std::string(col == asked[0] ? "" : " OR ") + "instr(lower(" + col + "), '" + word + "')";
  Run q, qs;
  for (long r = 0; r < repeat; ++r) {
    keep_fastest(&q, run_program({cs, "query", set, word}, out, 1), r == 0);
    keep_fastest(&qs, run_program({"sqlite3", db, where + key_order()}, out), r == 0);
  }
  report(group, "query", plan.n, q, qs);

  ProgramFigures prog;
  SqliteFigures lite;
  for (long r = 0; r < repeat; ++r) {
    ProgramFigures p = program_figures(set);
    SqliteFigures s = sqlite_figures(db);
    if (r == 0 || !p.ok) prog = p;
    if (r == 0 || !s.ok) lite = s;
    if (p.ok && prog.ok) {
      prog.find_us = std::min(prog.find_us, p.find_us);
      prog.page_us = std::min(prog.page_us, p.page_us);
    }
    if (s.ok && lite.ok) {
      lite.find_us = std::min(lite.find_us, s.find_us);
      lite.page_us = std::min(lite.page_us, s.page_us);
    }
  }
  if (!prog.ok) std::fprintf(stderr, "bench: bulk: the card program's run failed\n");
  if (!lite.ok) std::fprintf(stderr, "bench: bulk: SQLite's find and list failed\n");
  report(group, "find", plan.n, prog.ok ? prog.find_us : BENCH_NONE, "sqlite",
         lite.ok ? lite.find_us : BENCH_NONE);
  report(group, "list_page", plan.n, prog.ok ? prog.page_us : BENCH_NONE, "sqlite",
         lite.ok ? lite.page_us : BENCH_NONE);
  bench_remove_tree(base);
  ::unlink(out.c_str());
  ::unlink(error_log.c_str());
}
