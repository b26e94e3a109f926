// Shared pieces of the file-set tests: a card file set in a fresh directory
// (a TempDir), the cardset program, cards made from a few numbers, and reading
// a whole set back to compare it with what the test expects.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "card_ext.h"
#include "cardfile.h"
#include "test_support.h"

// True when ORVANE_STRESS=1: the long versions of the loops.
bool stress_mode();

// Output and exit status of `cardset ARGS...` (stdout and stderr together);
// status is the exit code, or 128 + the signal that ended it. Any other
// program runs with ts_run_program.
ChildRun run_cardset(const std::vector<std::string>& args);
// The path of the cardset program under test.
std::string cardset_path();

// Whether the user uid, of group gid alone, may use path for mode (as
// access() takes it): asked of a child that becomes that user, so as root.
bool user_may(uid_t uid, gid_t gid, const std::string& path, int mode);

// Makes the card file set in dir with `cardset init`, its index made again
// with the given node size (small nodes split after a few keys).
void make_card_set(const std::string& dir, int node_size);

// Copies the files of a set directory to another (replacing what is there).
void copy_set(const std::string& from, const std::string& to);

// A card as the card program writes it: names "W<owner>" and "Card", the
// given card number, and the serial in notes_1 so every version differs.
CardRecord test_card(int owner, uint16_t number, long serial);
// The extended record written with such a card: a nickname with the serial,
// and one to three chunks' worth of a property after the card number.
CardExt test_ext(uint16_t number, long serial);
// An extended record as read, to compare: its items in order.
std::string ext_text(const CardExt& ext);
// The 10-byte key of index 1 of a card.
std::string card_key_of(const CardRecord& card);

// Every card of the set by key, read through index 1 in key order; false
// (with *error saying why) when the set cannot be opened or a read fails.
// A card with an extended record has it after its bytes: a line end and
// ext_text.
using CardMap = std::map<std::string, std::string>;  // key -> the 342 bytes
bool read_set(const std::string& dir, CardMap* cards, std::string* error);

// A key in readable form for messages.
std::string key_text(const std::string& key);

// A command line run by sh: its exit code (-1 when it did not exit) and its
// standard output alone.
struct Shell {
  int status;
  std::string output;
};
Shell shell(const std::string& command);

// A real small disk: a tmpfs of the given size at a new directory (mounted
// as root; skipped otherwise), unmounted with the object.
struct SmallDisk {
  TempDir dir{"orvane-full"};
  std::string path;  // dir.path once mounted
  bool mounted = false;
  std::string why;  // when not mounted
  explicit SmallDisk(const char* size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
};

// A file of the test fixtures in tests/cardset/fixtures.
std::string fixture_path(const char* name);
// What a set holds, as lines: "field=value" for each card field that holds
// something (UTF-8, the stamps aside), "Item kind: value" for each item of
// an extended record.
std::set<std::string> contact_facts(const std::string& dir);

// ---- Changes that the crash and fault tests interrupt ---------------------------
// The base set: cards of owner 0 numbered 10, 20, ... 10 * count, in a set with
// small nodes. Each change is one record operation on it.
struct ChangeCase {
  const char* name;
  char kind;            // 'A' add, 'R' rewrite, 'D' delete, 'B' batches of adds; 'a', 'r',
                        // 'd' as A, R and D through the extended card (card_ext_add, ...)
  uint16_t number;      // card added (the first of the batches), or the card rewritten or deleted
  uint16_t new_number;  // rewrite: the number (and so the key) it gets; 'B': how many batches
};
extern const std::vector<ChangeCase> change_cases;
// Batches of BATCH_CARDS adds each, cards number, number + 1, ... committed
// batch by batch.
constexpr int BATCH_CARDS = 2;
extern const std::vector<ChangeCase> batch_cases;
constexpr int BASE_CARDS = 30;
// Cards in the base set: BASE_CARDS unless a test wants a deeper tree.
extern int base_card_count;
// A card of the base set deleted once the base is made, so that the next add
// takes its slot; 0 for none.
extern uint16_t base_freed_number;
constexpr long CHANGE_SERIAL = 777;
// The version of a card that a change writes: every field but the key
// differs from the base set's version (the first and the last of the
// record's bytes among them), so that a write cut off at any sector boundary
// leaves a record that is neither version.
CardRecord changed_card(uint16_t number);

// Makes the base set in dir (engine calls in this process).
void make_base_set(const std::string& dir);
// The base set's cards, and what the change leaves when it is done.
CardMap base_cards();
CardMap changed_cards(const ChangeCase& change);
// On the open base set: reads the card a rewrite or delete works on into
// *current (which must stay put until run_change). 0 or isam_error.
int prepare_change(const ChangeCase& change, CardRecord* current);
// The change itself; its result code.
int run_change(const ChangeCase& change);
// "" when actual is the base set or the changed one, but for cards of the
// keys in may_miss that it lacks; else what differs. Of batches, the first
// batches_done are whole in the set, and of the others any card may be
// there, each whole, as long as every card of the batches before it is.
std::string before_or_after(const CardMap& actual, const ChangeCase& change,
                            const std::set<std::string>& may_miss = {}, int batches_done = 0);
// True when actual is the base set with the card of a rewrite that gives it
// a new key under both keys, each with the bytes of its version: a rewrite
// that moves its card is cut off after the new version is in and before the
// old one is out.
bool rewrite_both(const CardMap& actual, const ChangeCase& change);

// The cards of the given keys, each read by an exact key (no stepping);
// absent keys are left out, and so are those whose read is refused as a
// record that is no version of its card (ERR_RECORD_CHANGED), which go to
// *refused when it is given. False with *error when a read fails otherwise.
bool read_keys(const std::string& dir, const std::vector<std::string>& keys, CardMap* cards,
               std::string* error, std::set<std::string>* refused = nullptr);
// The live records of the set's data file that hold no version of any card
// the base set or the change has (a write cut off half-way), by key.
std::set<std::string> mixed_records(const std::string& dir, const ChangeCase& change);
// Keys of the base set and of the change's card(s).
std::vector<std::string> change_keys(const ChangeCase& change);

// Runs f in a child process and returns what it returns; a child that ends
// otherwise (an engine fatal stop, a signal) gives a text that says how,
// with what it printed.
#include <functional>
std::string in_child(const std::function<std::string()>& f);

// `cardset check` on the set, in this process: its exit status and its
// problem lines with the file, numbers and keys taken out, so that lines of
// one kind read the same ("key # leads to #, which is no live record").
struct CheckResult {
  int status;
  std::vector<std::string> kinds;
  std::string output;
};
CheckResult check_set(const std::string& dir);
// Whether a kind of check problem is one that rebuild repairs (indexes, keys,
// the free chain), as opposed to damaged headers or unreadable records.
bool repairable_kind(const std::string& kind);

// `cardset check` on a set that a kill left: "" when check ran and found
// only what rebuild repairs (their kinds are added to findings), else what
// is wrong.
std::string check_leftovers(const std::string& dir, std::set<std::string>* findings);

// For judges that run in a child: "finding: KIND" lines for check's problems
// (an unrepairable one also becomes a problem), and separating them again.
std::string check_findings(const std::string& dir, std::string* problems);

// What is wrong with a set after one crash or failed change ("" when
// nothing): reads by key and in key order (when strict), check, then rebuild.
// An acknowledged change must have reached the set. A card whose record is
// no version of it may be refused by reads, never read; check must then find
// a problem, and rebuild take the card out into a recovery file.
std::string judge_set(const std::string& dir, const ChangeCase& change, bool acknowledged,
                      bool strict, int batches_done = 0);
std::string take_findings(const std::string& result, std::set<std::string>* findings);
