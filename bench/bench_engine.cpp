// Our engine as the programs use it: the set made by `cardset`, every ISAM
// step bracketed by isam_lock(ISAM_LOCK_ON_CHECKED) ... isam_lock(ISAM_LOCK_OFF)
// as the card program does.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <string>

#include "bench_run.h"
#include "bench_store.h"
#include "isam.h"

namespace {

std::string cardset = "cardset";
int node_size = 0;
CardRecord as_read;  // the current record as read, kept for rewrite and delete

int fail(const char* what, int code, int file) {
  std::fprintf(stderr, "bench engine: %s: isam_error %d (file %d)\n", what, code, file);
  return BENCH_FAILED;
}

int fail(const char* what) { return fail(what, isam_error, isam_error_file); }

// Runs cardset with the given arguments; true when it exits 0.
bool run_cardset(std::initializer_list<std::string> args) {
  std::string line = bench_shell_word(cardset);
  for (const std::string& a : args) line += " " + bench_shell_word(a);
  int status = std::system(line.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench engine: failed: %s\n", line.c_str());
    return false;
  }
  return true;
}

int en_create(const char* dir) {
  if (node_size == 0) return run_cardset({"init", dir}) ? BENCH_OK : BENCH_FAILED;
  // The parameter file that init writes, with node buffers large enough for
  // the asked node size, and its files made at that size.
  std::string scratch = std::string(dir) + "/.init";
  if (!run_cardset({"init", scratch})) return BENCH_FAILED;
  std::ifstream in(scratch + "/" + CARD_PARAM_FILE);
  long buffers = 0, indexes = 0, sectors = 0, data_files = 0;
  in >> buffers >> indexes >> sectors >> data_files;
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) return BENCH_FAILED;
  sectors = std::max(sectors, (node_size + 127L) / 128);
  std::string ddl = std::string(dir) + "/" + CARD_PARAM_FILE;
  std::ofstream out(ddl);
  out << buffers << ' ' << indexes << ' ' << sectors << ' ' << data_files << rest;
  out.close();
  std::filesystem::remove_all(scratch);
  if (!out) return BENCH_FAILED;
  return run_cardset({"make", ddl, "--node-size", std::to_string(node_size)}) ? BENCH_OK
                                                                              : BENCH_FAILED;
}

int en_open(const char* dir) {
  if (chdir(dir) != 0) {
    std::perror(dir);
    return BENCH_FAILED;
  }
  return isam_open(CARD_PARAM_FILE) == 0 ? BENCH_OK : fail("isam_open");
}

int en_close() { return isam_close() == 0 ? BENCH_OK : fail("isam_close"); }

// The bracket around one ISAM step: no record lock outlives the call.
int step(int16_t rc, const char* what) {
  int16_t file = isam_error_file;
  isam_lock(ISAM_LOCK_OFF);
  if (rc == 0) return BENCH_OK;
  if (rc == ERR_NOT_FOUND) return BENCH_MISSING;
  if (rc == ERR_LOCK_DATA && file == CARD_DATA_FILE)
    return BENCH_BUSY;  // a record lock never waits
  return fail(what, rc, file);
}

int en_add(const CardRecord* card) {
  isam_lock(ISAM_LOCK_ON_CHECKED);
  return step(isam_add_record(CARD_DATA_FILE, card), "isam_add_record");
}

int en_read_eq(const uint8_t* key, CardRecord* card) {
  isam_lock(ISAM_LOCK_ON_CHECKED);
  return step(isam_read_eq(CARD_INDEX, key, card), "isam_read_eq");
}

int en_read_ge(const uint8_t* key, CardRecord* card) {
  isam_lock(ISAM_LOCK_ON_CHECKED);
  return step(isam_read_ge(CARD_INDEX, key, card), "isam_read_ge");
}

int en_scan_first(CardRecord* card) {
  isam_lock(ISAM_LOCK_ON_CHECKED);
  return step(isam_read_first(CARD_INDEX, card), "isam_read_first");
}

int en_scan_next(CardRecord* card) {
  isam_lock(ISAM_LOCK_ON_CHECKED);
  return step(isam_read_next(CARD_INDEX, card), "isam_read_next");
}

int en_rewrite(const uint8_t* key, const CardRecord* card) {
  isam_lock(ISAM_LOCK_ON_CHECKED);
  int16_t rc = isam_read_eq(CARD_INDEX, key, &as_read);
  if (rc == 0) rc = isam_rewrite_record(CARD_DATA_FILE, card);
  return step(rc, "rewrite");
}

int en_remove(const uint8_t* key) {
  isam_lock(ISAM_LOCK_ON_CHECKED);
  int16_t rc = isam_read_eq(CARD_INDEX, key, &as_read);
  if (rc == 0) rc = isam_delete_record(CARD_DATA_FILE);
  return step(rc, "delete");
}

// The scan that exports and checks make: each leaf read once, and records
// checked against their keys instead of locked one by one.
int en_export_first(CardRecord* card) {
  return step(isam_scan_first(CARD_INDEX, card), "isam_scan_first");
}

int en_export_next(CardRecord* card) {
  return step(isam_scan_next(CARD_INDEX, card), "isam_scan_next");
}

const BenchStore engine_store = {
    "ours",     en_create,     en_open,      en_close,   en_add,    en_read_eq,
    en_read_ge, en_scan_first, en_scan_next, en_rewrite, en_remove,
};

const BenchStore engine_export_store = {
    "ours_export_scan", en_create,       en_open,        en_close,   en_add,    en_read_eq,
    en_read_ge,         en_export_first, en_export_next, en_rewrite, en_remove,
};

}  // namespace

const BenchStore* const bench_engine_store = &engine_store;
const BenchStore* const bench_engine_export_store = &engine_export_store;

void bench_engine_configure(const char* cardset_path, int size) {
  cardset = cardset_path;
  node_size = size;
}
