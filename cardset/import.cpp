// `cardset import [DIR] FILE`: adds the cards of a vCard, LDIF or CSV file
// (or the Comma layout of the export tool) to a set.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "card_ext.h"
#include "card_text.h"
#include "cardset.h"
#include "cs_transfer.h"
#include "isam.h"
#include "isam_admin.h"
#include "screen.h"

std::string cs_param_path(const std::string& dir) {
  if (dir.empty()) return CARD_PARAM_FILE;
  return dir + (dir.back() == '/' ? "" : "/") + CARD_PARAM_FILE;
}

std::string cs_isam_text() { return cs_isam_text(isam_error, isam_error_file); }

namespace {

// Runs one locked step (isam_lock(ISAM_LOCK_ON_CHECKED), then step(), which returns 0 or the
// code) and releases the locks; a record that another program holds locked
// is tried again for up to about two seconds. 0 or the step's code, which
// isam_error and isam_error_file still hold afterwards.
template <typename Step>
int locked_step(Step step) {
  int result = 0;
  for (int tries = 0;; ++tries) {
    isam_lock(ISAM_LOCK_OFF);
    result = isam_lock(ISAM_LOCK_ON_CHECKED) == 0 ? step() : isam_error;
    cs_release_locks();
    if (result != ERR_LOCK_DATA || tries == 2000) return result;
    usleep(1000);
  }
}

// A change that finds the card (or the key locks of its record) held by
// another program is tried again for up to about two seconds.
template <typename Change>
int retried(Change change) {
  int result = 0;
  for (int tries = 0;; ++tries) {
    result = change();
    if (result != ERR_LOCK_DATA || tries == 2000) return result;
    usleep(1000);
  }
}

// The card number a UID gives: for one of the key's own form ("card-" and
// the key's bytes in hex) with the card's names, the number it was made
// from, so that the contact keeps its UID and its card the key it was
// exported from (*own); for any other, one drawn from the UID itself, so
// that a contact comes back to the same key in any set, and an export of
// cards of the same names lists them in the same order.
uint16_t number_from_uid(const CardRecord& card, const std::string& uid, bool* own) {
  *own = false;
  CardRecord probe = card;
  std::string form = card_ext_key_uid(probe);
  unsigned bytes[2];
  if (uid.size() == form.size() && uid.compare(0, form.size() - 4, form, 0, form.size() - 4) == 0 &&
      std::sscanf(uid.c_str() + form.size() - 4, "%2x%2x", &bytes[0], &bytes[1]) == 2) {
    unsigned char raw[2] = {uint8_t(bytes[0]), uint8_t(bytes[1])};
    std::memcpy(&probe.card_number, raw, sizeof raw);
    if (card_ext_key_uid(probe) == uid) {
      *own = true;
      return probe.card_number;
    }
  }
  uint32_t h = 2166136261u;  // FNV-1a
  for (char c : uid) h = (h ^ uint8_t(c)) * 16777619u;
  return uint16_t(h ^ (h >> 16));
}

// Adds the card with its extended record as the card program does: card
// numbers r + 1, r + 2, ... until the key is unique, the number a UID gives
// first. 0 or isam_error.
int store_with_record(CardRecord* card, const CardExt& given) {
  CardExt ext = given;
  uint16_t n = uint16_t(card_next_number() + 1);
  const CardExtItem* uid = card_ext_find(ext, CX_UID);
  if (uid) {
    bool own = false;
    card->card_number = number_from_uid(*card, uid->value, &own);
    CardExt without = ext;
    if (own) card_ext_remove(&without, CX_UID);  // the key gives it again
    int result = retried([&] { return card_ext_add(card, without); });
    if (result != ERR_DUPLICATE_KEY) return result;
    n = uint16_t(card->card_number + 1);
  }
  int result = ERR_DUPLICATE_KEY;
  for (long tries = 0; result == ERR_DUPLICATE_KEY && tries < 65536; ++tries, ++n) {
    card->card_number = n;
    result = retried([&] { return card_ext_add(card, ext); });
  }
  return result;
}

// The names lock: while one import looks for a card and adds it, no other
// looks for a card of the same names. It takes one byte of the first
// NAMES_LOCK_BYTES of the tools' lock region (see adm_tool_lock), chosen by
// a hash of the two names as stored; a line that does not give both names
// may match a card of any names, and takes every byte. Names that share a
// byte only wait for each other. An import that adds in batches takes every
// byte from the first card of a batch to its commit.
constexpr int64_t NAMES_LOCK_BYTES = 4096;
// How long a names lock is waited for: another import holds it for one
// search and one add, or for one batch, which waits at most for a few locks
// of its own.
constexpr long NAMES_LOCK_WAIT_MS = 60000;

int64_t names_lock_at = 0, names_lock_length = 0;
// The bytes of a key that come from the names: four of the last, four of the first.
constexpr size_t NAMES_KEY_LENGTH = 8;

int64_t names_byte(const CardRecord& card) {
  uint32_t h = 2166136261u;  // FNV-1a over both name fields as stored
  for (char c : card.last_name) h = (h ^ uint8_t(c)) * 16777619u;
  for (char c : card.first_name) h = (h ^ uint8_t(c)) * 16777619u;
  return int64_t(h % NAMES_LOCK_BYTES);
}

// ---- The batch -------------------------------------------------------------
// Cards are added in batches of the engine's, each stored with one sync of
// each file once it is full or old (BATCH_MS). Until then a card of the batch
// is in no index: the finds of later lines look at the batch too, and the
// names stay locked, so that no other import adds its cards.
constexpr long BATCH_MS = 500;
constexpr size_t FIRST_BATCH = 16;
struct Waiting {
  CardRecord card;
  long line;            // of the import file
  int next_names = -1;  // the card before it in the batch with the same names hash, -1 none
  int next_key = -1;    // the same for the hash of the whole key
};
// Cards of the batch by a hash (of the names part of the key, or of the
// whole key), each chain from its last card, -1 none.
struct Chains {
  int last[NAMES_LOCK_BYTES];
};
struct Batch {
  bool begun = false;  // isam_batch_begin succeeded
  std::vector<Waiting> cards;
  Chains names, keys;
  long started_ms = 0;  // when the first card of the batch came
  // Cards that make a batch full: from a few, twice as many at each commit
  // up to the engine's most. A batch's records reach the disk before its
  // keys, so a disk that fills up holds the keys of every batch before.
  size_t limit = FIRST_BATCH;
};
Batch batch;

long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Of the first length bytes of a key.
int key_hash(const char* key, size_t length) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < length; ++i) h = (h ^ uint8_t(key[i])) * 16777619u;
  return int(h % NAMES_LOCK_BYTES);
}

void batch_empty() {
  batch.cards.clear();
  std::fill(std::begin(batch.names.last), std::end(batch.names.last), -1);
  std::fill(std::begin(batch.keys.last), std::end(batch.keys.last), -1);
}

// Whether a card of the batch has this key.
bool key_waiting(const char* key) {
  char other[CARD_KEY_LENGTH];
  for (int i = batch.keys.last[key_hash(key, CARD_KEY_LENGTH)]; i >= 0;
       i = batch.cards[size_t(i)].next_key) {
    card_key_of(batch.cards[size_t(i)].card, other);
    if (std::memcmp(other, key, CARD_KEY_LENGTH) == 0) return true;
  }
  return false;
}

int store_at_once(CardRecord* card);

// What a commit refused is added card by card (a card whose key another
// program took meanwhile under another number), up to the first card that
// cannot be: on a disk that filled up, the cards that still fit are stored.
// That one and the cards after it are lost.
struct Refusals {
  long told = 0, lost = 0, line = 0;
  int16_t code = 0, file = 0;  // isam_error of the first card lost
};
void on_refused(int which, int16_t, void* context) {
  auto* r = static_cast<Refusals*>(context);
  Waiting& w = batch.cards[size_t(which)];
  ++r->told;
  if (r->lost == 0 && store_at_once(&w.card) == 0) return;
  if (r->lost++ == 0) r->line = w.line, r->code = isam_error, r->file = isam_error_file;
}

// Stores the batch (only once it is due, unless all) and lets go of its
// names locks unless keep_names. 0, or the code of the failure, with *lost
// of its cards not stored, the first of them from *line.
int commit_batch(bool all, long* lost, long* line, bool keep_names) {
  *lost = 0;
  if (batch.cards.empty()) return 0;
  if (!all && batch.cards.size() < batch.limit && now_ms() - batch.started_ms < BATCH_MS) return 0;
  batch.limit = std::min(batch.limit * 2, size_t(ISAM_BATCH_RECORDS));
  Refusals refusals;
  int16_t rc = isam_batch_commit(on_refused, &refusals);
  // A commit that refused no card failed in its last sync: the cards are in
  // the set as far as reads tell, and the import stops at the last of them.
  if (rc != 0 && refusals.told == 0)
    refusals.line = batch.cards.back().line, refusals.code = rc, refusals.file = isam_error_file;
  if (!keep_names) adm_tool_unlock(0, NAMES_LOCK_BYTES);
  batch_empty();
  *lost = refusals.lost;
  *line = refusals.line;
  isam_error = refusals.code, isam_error_file = refusals.file;
  return refusals.code;
}

int store_waiting(bool all, long* lost, long* line) { return commit_batch(all, lost, line, false); }

int store_all() {
  long lost = 0, line = 0;
  return store_waiting(true, &lost, &line);
}

int hold_names(const CardRecord& card, bool all) {
  // A batch holds every name from its first card to its commit: other
  // imports wait for a batch, not for each card.
  if (batch.begun && !batch.cards.empty()) return 0;
  all = all || batch.begun;
  names_lock_at = all ? 0 : names_byte(card);
  names_lock_length = all ? NAMES_LOCK_BYTES : 1;
  for (long waited_us = 0, pause = 100;; waited_us += pause, pause = std::min(pause * 2, 5000L)) {
    int16_t rc = adm_tool_lock(names_lock_at, names_lock_length);
    if (rc != ERR_LOCK_DATA || waited_us > NAMES_LOCK_WAIT_MS * 1000) return rc;
    usleep(useconds_t(pause));
  }
}

// The names lock of a batch goes with its commit.
void release_names() {
  if (batch.cards.empty()) adm_tool_unlock(names_lock_at, names_lock_length);
}

// Adds the card as the card program does: card numbers r + 1, r + 2, ...
// until the key is unique. 0 or isam_error.
template <typename Add>
int add_numbered(CardRecord* card, Add add) {
  uint16_t n = uint16_t(card_next_number() + 1);
  int result = ERR_DUPLICATE_KEY;
  for (long tries = 0; result == ERR_DUPLICATE_KEY && tries < 65536; ++tries, ++n) {
    card->card_number = n;
    result = add();
  }
  return result;
}

int store_at_once(CardRecord* card) {
  if (card_ext_ready()) return store_with_record(card, CardExt());
  return add_numbered(
      card, [&] { return locked_step([&] { return isam_add_record(CARD_DATA_FILE, card); }); });
}

// Whether extended records are left under key from a card that is gone: a
// card added alone there would be taken for their contact. 0 or the code.
int records_left(const char key[CARD_KEY_LENGTH], bool* left) {
  *left = false;
  if (!card_ext_ready()) return 0;
  return card_ext_survey_key(key, [&](const CardExtStored&) { *left = true; });
}

// The card into the batch, the batch stored first when it is full; with no
// batch, at once with its extended record. 0 or isam_error.
int store_card(CardRecord* card, const CardExt& ext, long line) {
  if (!batch.begun) return store_with_record(card, ext);
  if (!ext.items.empty()) {
    // A card with more than its fields is one change with its record, after
    // the batch before it; the names the batch held stay held for it.
    long lost = 0, at = 0;
    if (int rc = commit_batch(true, &lost, &at, true); rc != 0) return rc;
    return store_with_record(card, ext);
  }
  if (batch.cards.size() == size_t(ISAM_BATCH_RECORDS)) {
    if (int rc = store_all(); rc != 0) return rc;
  }
  char key[CARD_KEY_LENGTH];
  int rc = add_numbered(card, [&] {
    card_key_of(*card, key);
    if (key_waiting(key)) return int(ERR_DUPLICATE_KEY);
    bool left = false;
    if (int read = records_left(key, &left); read != 0) return read;
    return left ? int(ERR_DUPLICATE_KEY) : int(isam_batch_add(card));
  });
  if (rc != 0 || isam_batch_count() == int(batch.cards.size())) return rc;  // added at once
  if (batch.cards.empty()) batch.started_ms = now_ms();
  int at = int(batch.cards.size());
  int& names = batch.names.last[key_hash(key, NAMES_KEY_LENGTH)];
  int& whole = batch.keys.last[key_hash(key, CARD_KEY_LENGTH)];
  batch.cards.push_back({*card, line, names, whole});
  names = whole = at;
  return 0;
}

// The cards of the set with the names of card (every card when all), in key
// order: the export scan, which never waits on a card another program is
// editing, from the first key of the names. 0, or the code of a card of
// those names that cannot be read.
int find_cards(const CardRecord& card, bool all, const ImportTarget::Visit& visit) {
  static CardRecord found;  // outlives the call, as the engine keeps its address
  CardExt ext;
  char from[CARD_KEY_LENGTH], key[CARD_KEY_LENGTH];
  card_key_of(card, from);
  std::memset(from + NAMES_KEY_LENGTH, 0, CARD_KEY_LENGTH - NAMES_KEY_LENGTH);
  auto other_names = [&](const void* k) {
    return !all && std::memcmp(k, from, NAMES_KEY_LENGTH) != 0;
  };
  int r = all ? isam_scan_first(CARD_INDEX, &found) : isam_scan_from(CARD_INDEX, from, &found);
  for (; r == 0; r = isam_scan_next(CARD_INDEX, &found)) {
    card_key_of(found, key);
    if (other_names(key)) break;
    // A card deleted meanwhile is passed by.
    int got = card_ext_read(&found, &ext);
    if (got == ERR_NOT_FOUND) continue;
    if (got != 0) return got;
    if (!visit(found, ext)) return 0;
  }
  // A card that cannot be read beyond the names is none of theirs.
  if (r != 0 && r != ERR_NOT_FOUND && (r == ERR_NO_CURRENT || !other_names(adm_read_key())))
    return r;
  // Then the cards of the batch, which no index holds yet.
  if (all) {
    for (const Waiting& w : batch.cards)
      if (!visit(w.card, CardExt())) return 0;
    return 0;
  }
  for (int i = batch.names.last[key_hash(from, NAMES_KEY_LENGTH)]; i >= 0;
       i = batch.cards[size_t(i)].next_names) {
    card_key_of(batch.cards[size_t(i)].card, key);
    if (!other_names(key) && !visit(batch.cards[size_t(i)].card, CardExt())) return 0;
  }
  return 0;
}

// Reads the card found again by its key with its extended record, lets
// change edit copies of both and rewrites them as one change: fields another
// program changed since the card was found stay as that program left them,
// unless change sets them. A card changed again before the rewrite is read
// once more.
constexpr int REWRITE_TRIES = 100;

int update_card(const CardRecord& found, const ImportTarget::Change& change) {
  // The card found may be one of the batch.
  if (int stored = store_all(); stored != 0) return stored;
  char key[CARD_KEY_LENGTH];
  card_key_of(found, key);
  // They outlive the call, as the engine keeps their address.
  static CardRecord current, wanted, changed;
  int result = ERR_RECORD_CHANGED;
  for (int tries = 0; result == ERR_RECORD_CHANGED && tries < REWRITE_TRIES; ++tries) {
    CardExt ext;
    result = retried([&] {
      isam_lock(ISAM_LOCK_OFF);
      int r = isam_read_eq(CARD_INDEX, key, &current);
      cs_release_locks();
      return r == 0 ? card_ext_read(&current, &ext) : int(isam_error);
    });
    if (result == ERR_NOT_FOUND) return IMPORT_CARD_GONE;
    if (result != 0) return result;
    wanted = current;
    CardExt wanted_ext = ext;
    if (!change(&wanted, &wanted_ext)) return IMPORT_CARD_GONE;
    result = retried([&] {
      changed = wanted;
      return card_ext_rewrite(current, ext, &changed, wanted_ext);
    });
  }
  return result == ERR_RECORD_CHANGED ? IMPORT_CARD_GONE : result;
}

// A signal that ends an import (an interrupt from the terminal, a stop the
// system asks for, a lost terminal) lets it store its batch first and say
// where it stopped.
volatile std::sig_atomic_t stop_asked = 0;
void ask_stop(int) { stop_asked = 1; }
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t STOP_SIGNAL_COUNT = sizeof STOP_SIGNALS / sizeof STOP_SIGNALS[0];

struct StopOnSignals {
  struct sigaction before[STOP_SIGNAL_COUNT];
  StopOnSignals() {
    stop_asked = 0;
    struct sigaction a {};
    a.sa_handler = ask_stop;
    sigemptyset(&a.sa_mask);
    for (size_t i = 0; i < STOP_SIGNAL_COUNT; ++i) sigaction(STOP_SIGNALS[i], &a, &before[i]);
  }
  ~StopOnSignals() {
    for (size_t i = 0; i < STOP_SIGNAL_COUNT; ++i) sigaction(STOP_SIGNALS[i], &before[i], nullptr);
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;
};

int format_by_name(const std::string& name) {
  if (name == "vcard") return IMPORT_VCARD;
  if (name == "ldif") return IMPORT_LDIF;
  if (name == "csv") return IMPORT_CSV;
  if (name == "comma") return IMPORT_COMMA;
  return -1;
}

}  // namespace

int cs_import(const std::vector<std::string>& args) {
  ImportOptions options;
  std::vector<std::string> names;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--format" && i + 1 < args.size()) {
      if ((options.format = format_by_name(args[++i])) < 0) return cs_usage_error("import");
    } else if (a.compare(0, 9, "--format=") == 0) {
      if ((options.format = format_by_name(a.substr(9))) < 0) return cs_usage_error("import");
    } else if (a == "--strict") {
      options.strict = true;
    } else if (a == "--truncate") {
      options.truncate = true;
    } else if (a == "--update") {
      options.update = true;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return cs_usage_error("import");
    } else {
      names.push_back(a);
    }
  }
  // A lone folder is the set without the file to import.
  if (names.empty() || names.size() > 2 || (names.size() == 1 && cs_is_folder(names[0])))
    return cs_usage_error("import");
  std::string dir = names.size() == 2 ? names[0] : "";
  const std::string& file = names.back();

  int fd = -1;
  long long size = 0;
  if (cs_open_input_file(file, &fd, &size) != CS_OK) return CS_FAILED;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  InputLines in;
  input_from_fd(&in, fd);

  std::string param = cs_param_path(dir);
  if (isam_open(param.c_str()) != 0) return cs_open_failed(dir, param);
  // Seeded from the clock and the process, so that a run after a killed
  // one does not draw the same card numbers again.
  card_seed_numbers(uint32_t(std::time(nullptr)) ^ (uint32_t(getpid()) << 16) ^ uint32_t(clock()));

  ImportTarget target;
  target.hold_names = hold_names;
  target.release_names = release_names;
  target.find = find_cards;
  target.add = store_card;
  target.store_waiting = store_waiting;
  target.update = update_card;
  target.interrupted = [] { return stop_asked != 0; };
  StopOnSignals signals;
  ImportCounts counts;
  int result;
  bool out_of_memory = false;
  batch_empty();
  batch.limit = FIRST_BATCH;
  try {
    batch.cards.reserve(size_t(ISAM_BATCH_RECORDS));
    batch.begun = isam_batch_begin(CARD_DATA_FILE) == 0;
    result = cs_import_cards(file, &in, size, options, &target, &counts);
  } catch (const std::bad_alloc&) {
    // Between two changes, or in a read: the set is as the last change left
    // it, and the batch is stored. Told once it is closed, as the words need
    // memory too.
    cs_release_locks();
    long lost = 0, line = 0;
    if (store_waiting(true, &lost, &line) != 0) counts.added -= lost;
    counts.stopped = out_of_memory = true;
    counts.line = in.number;  // the line being read
    result = CS_FAILED;
  }
  isam_batch_end();
  batch.begun = false;
  if (isam_close() != 0) result = cs_fail(param + ": closing the set failed: " + cs_isam_text());
  if (out_of_memory)
    cs_printf(stderr, "cardset: %s: line %ld: out of memory; the import stops here\n", file.c_str(),
              counts.line);
  cs_printf(stderr, "cardset: %s: %s\n", file.c_str(), cs_import_summary(counts).c_str());
  return result != CS_OK || counts.refused > 0 ? CS_FAILED : CS_OK;
}

int cs_import_text(const std::string& file, std::string_view text, int (*store)(CardRecord*),
                   long* added, long* refused) {
  // The cards handed on stand for the set.
  std::vector<CardRecord> cards;
  ImportTarget target;
  target.hold_names = [](const CardRecord&, bool) { return 0; };
  target.release_names = [] {};
  target.find = [&](const CardRecord&, bool, const ImportTarget::Visit& visit) {
    for (const CardRecord& c : cards)
      if (!visit(c, CardExt())) break;
    return 0;
  };
  target.add = [&](CardRecord* card, const CardExt&, long) {
    int r = store(card);
    if (r == 0) cards.push_back(*card);
    return r;
  };
  target.update = [](const CardRecord&, const ImportTarget::Change&) {
    return int(ERR_NO_CURRENT);
  };
  ImportCounts counts;
  InputLines in;
  input_from_text(&in, text);
  int r = cs_import_cards(file, &in, (long long)text.size(), ImportOptions(), &target, &counts);
  *added = counts.added;
  *refused = counts.refused;
  return r;
}
