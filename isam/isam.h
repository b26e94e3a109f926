// The ISAM engine's public interface: opening a file set, record locking, the
// record operations and every result code the engine reports.
#pragma once

#include <cstdint>

// ---- Error globals -------------------------------------------------------
extern int16_t engine_error;     // last low-level failure, 0 = none
extern int16_t isam_error;       // result of the last ISAM call, 0 = success
extern int16_t isam_error_file;  // file number that isam_error concerns
// Why the file operation behind isam_error failed: the errno of the system
// call (ENOTCONN, EROFS, EIO, ENOSPC, ...) or one of the ISAM_CAUSE_ values
// below; 0 when the engine found the fault itself (a short read, a damaged
// header) or isam_error is no file operation's.
extern int isam_error_cause;
// Another program has the set's files alone, to rebuild its indexes.
constexpr int ISAM_CAUSE_REBUILDING = -1;
// The set lies on a file system whose locks do not reach every machine that
// uses it: the set is not opened for changes.
constexpr int ISAM_CAUSE_LOCKS_LOCAL = -2;
// The cause in words: the system's text of an errno ("Transport endpoint is
// not connected"), or what an ISAM_CAUSE_ value means, with the file system
// it concerns; "" for 0. Valid until the next call into the engine.
const char* isam_cause_text(int cause);

// Called first by a fatal engine stop (before the message is printed), so a
// program can restore its terminal. May be null.
extern void (*isam_fatal_hook)();
// printf format of the fatal message; one %d for the code.
extern const char* isam_fatal_format;

// ---- Engine codes ----------------------------------------------------------
constexpr int16_t ERR_DUPLICATE_KEY = 2;
constexpr int16_t ERR_KEY_OTHER_RECORD = 3;
constexpr int16_t ERR_KEY_NOT_FOUND = 4;
constexpr int16_t ERR_DUPLICATES_NEED_POSITION = 5;
constexpr int16_t ERR_NO_MEMORY = 10;
constexpr int16_t ERR_BAD_SIZES = 11;
constexpr int16_t ERR_OPEN_FAILED = 12;
constexpr int16_t ERR_BAD_FILE_TYPE = 13;
constexpr int16_t ERR_FILE_MARKED = 14;
constexpr int16_t ERR_FILE_MARKED_C = 15;
constexpr int16_t ERR_BAD_FILE_NUMBER = 22;
constexpr int16_t ERR_MEMBER_FILE = 23;
constexpr int16_t ERR_CLOSE_FAILED = 24;
constexpr int16_t ERR_NOT_OPEN = 26;
constexpr int16_t ERR_KEY_NULL_POSITION = 28;
constexpr int16_t ERR_NULL_POSITION = 29;
constexpr int16_t ERR_BEYOND_END = 30;
constexpr int16_t ERR_BAD_FREE_CHAIN = 31;
constexpr int16_t ERR_ALREADY_FREE = 32;
constexpr int16_t ERR_NO_BUFFER = 33;
constexpr int16_t ERR_LINKS_UNSTABLE = 34;
constexpr int16_t ERR_SEEK = 35;
constexpr int16_t ERR_READ = 36;
constexpr int16_t ERR_WRITE = 37;
constexpr int16_t ERR_REOPEN = 38;
constexpr int16_t ERR_FILE_FULL = 39;
constexpr int16_t ERR_NODE_TOO_BIG = 40;
constexpr int16_t ERR_UNLOCK_DATA = 41;
constexpr int16_t ERR_LOCK_DATA = 42;
constexpr int16_t ERR_BAD_VERSION = 43;
constexpr int16_t ERR_KEY_TOO_LONG = 45;
constexpr int16_t ERR_NUMBER_IN_USE = 46;
constexpr int16_t ERR_WRONG_FILE_KIND = 48;
constexpr int16_t ERR_REOPEN_AFTER_GROW = 49;
constexpr int16_t ERR_LOCK_NODE = 50;
constexpr int16_t ERR_UNLOCK_NODE = 51;
constexpr int16_t ERR_BAD_KEY_TYPE = 52;
constexpr int16_t ERR_PREFIX_NULL_POSITION = 159;

// ---- ISAM codes ------------------------------------------------------------
constexpr int16_t ERR_NO_CURRENT = 100;
constexpr int16_t ERR_NOT_FOUND = 101;
constexpr int16_t ERR_PARAM_OPEN = 102;
constexpr int16_t ERR_PARAM_SIZES = 103;
constexpr int16_t ERR_PARAM_TOO_MANY_FILES = 104;
constexpr int16_t ERR_PARAM_DATA_LINE = 106;
constexpr int16_t ERR_PARAM_TOO_MANY_KEYS = 107;
constexpr int16_t ERR_PARAM_MEMBER_NUMBER = 108;
constexpr int16_t ERR_PARAM_SEGMENT_COUNT = 109;
constexpr int16_t ERR_PARAM_SEGMENT_LINE = 110;
constexpr int16_t ERR_PARAM_KEY_LINE = 111;
constexpr int16_t ERR_LOCKS_HELD = 112;
constexpr int16_t ERR_LOCK_TABLE_FULL = 113;
// A change asked of a set opened for reading, or while reads take shared
// locks (ISAM_LOCK_READ).
constexpr int16_t ERR_READ_ONLY = 114;
constexpr int16_t ERR_PARAM_KEY_LENGTH = 115;
constexpr int16_t ERR_PARAM_MEMBER_LINE = 117;
constexpr int16_t ERR_RECORD_CHANGED = 160;

// ---- Codes in words ----------------------------------------------------------
// What a code means, as a sentence without a capital or a full stop ("the
// record is locked by another user"); "an unknown engine code" for a code the
// engine never reports.
const char* isam_strerror(int code);
// The same in a few words with a capital, at most ISAM_SHORT_WORDS
// characters, for a message line ("Locked by another user").
const char* isam_strerror_short(int code);
constexpr int ISAM_SHORT_WORDS = 23;

// ---- Open mode flags (parameter file, header open_mode) --------------------
constexpr int16_t OPEN_SHARED = 1;
constexpr int16_t OPEN_PERMANENT = 2;
constexpr int16_t OPEN_PREFIXED = 4;

// ---- The file set ----------------------------------------------------------
// Opens every file the parameter file names; 0 or the code left in isam_error.
int16_t isam_open(const char* path);
// Closes every file and frees the engine's tables; 0 or the first failure.
int16_t isam_close();
// The same for a program that changes nothing: every file is opened for
// reading only, so a user who may only read the files can open the set.
// Changes are refused with ERR_READ_ONLY; reads lock with ISAM_LOCK_READ.
int16_t isam_open_read(const char* path);
// Record locking switch: one of the modes below.
int16_t isam_lock(int16_t mode);
// Locking off; every record lock held is released.
constexpr int16_t ISAM_LOCK_OFF = 0;
// Exclusive record locks on; every record lock held is released.
constexpr int16_t ISAM_LOCK_ON = 1;
// Exclusive record locks on; refused with ERR_LOCKS_HELD while locks are held.
constexpr int16_t ISAM_LOCK_ON_CHECKED = 2;
// While exclusive locks are on: reads and changes take no new record locks
// until ISAM_LOCK_RESUME; the locks held stay. Otherwise no effect.
constexpr int16_t ISAM_LOCK_SUSPEND = 3;
// Exclusive locks on again after ISAM_LOCK_SUSPEND. Otherwise no effect.
constexpr int16_t ISAM_LOCK_RESUME = 4;
// Locking for reads that no change follows (exports, checks, browsing):
// each read takes a shared lock on its record, which other readers share and
// a writer's lock excludes; a refused one is waited for as long as a header
// lock (ERR_LOCK_DATA after that). A record that a writer changed or deleted
// between the index search and the read is searched for again, not reported
// (ERR_RECORD_CHANGED). Add, rewrite and delete are refused (ERR_READ_ONLY).
// Refused with ERR_LOCKS_HELD while locks are held. Released by
// ISAM_LOCK_OFF or ISAM_LOCK_ON like the exclusive locks.
constexpr int16_t ISAM_LOCK_READ = 5;
// While locking is on (either kind), a read places no region lock of its own
// when no other program holds one on the record that its lock would meet:
// the record is read twice, checked as a locked read is, and only then is
// the other programs' locks asked after. It is entered in the table all the
// same (ERR_LOCKS_HELD, ERR_LOCK_TABLE_FULL and the releases count it), and
// its lock is placed when a change of it needs it (a record changed since
// the read is then refused with ERR_RECORD_CHANGED), or by this mode: every
// record read since the last release is locked now, and kept from other
// programs' reads and changes until the release, for a program that keeps a
// record while its user works on it. 0, or the code of a lock refused (the
// record is then no longer entered); the state stays.
constexpr int16_t ISAM_LOCK_HOLD = 6;

// One data or index file of the open set; index members share their host's
// file and are not listed apart.
struct IsamFile {
  int16_t file_number;  // the data file's or the index host's number
  const char* path;     // as the parameter file names it, relative to the
                        // directory that holds it; valid until isam_close
  uint64_t device;      // st_dev and st_ino of the file as opened
  uint64_t inode;       //   (both 0 when unknown)
};
// Fills out[0] to out[max - 1] with the files of the open set in file-number
// order; returns how many files the set has (more than max when out was too
// short), 0 when no set is open. Changes no error global.
int16_t isam_list_files(IsamFile* out, int16_t max);
// Beside a data file the engine keeps a record checks file of the set's own
// (not named in the parameter file). Its path, relative like the data file's,
// or "" when the data file has none; valid until isam_close.
const char* isam_checks_path(int16_t data_file);

// ---- Batches of adds --------------------------------------------------------
// Many adds to one data file with one flush of each file (an import, a sync):
// isam_batch_add checks the record's keys as an add does and keeps a copy;
// isam_batch_commit writes every record kept, syncs the data file, enters
// their keys and syncs the indexes. A record is on disk before any key that
// leads to it: after a crash the records of earlier commits are whole and
// found by their keys; of a commit cut off, some may be found, each whole,
// and the others by no key (rebuild takes those out into its recovery file).
// Nothing is locked between the calls: a record whose key another program,
// or an earlier record of the batch, took meanwhile is refused at the commit.
// The records kept are in no index, so no read finds them before the commit.
constexpr int ISAM_BATCH_RECORDS = 1000;  // records one batch keeps
// Begins a batch of adds to data_file, one batch at a time. 0, or
// ERR_NO_MEMORY, ERR_READ_ONLY, or the code of a file that is not open or
// is no data file (isam_error).
int16_t isam_batch_begin(int16_t data_file);
// Keeps a copy of record for the commit. 0; ERR_DUPLICATE_KEY when an index
// that allows no equal keys holds one of its keys; ERR_FILE_FULL when the
// batch keeps ISAM_BATCH_RECORDS already; ERR_NO_CURRENT outside a batch;
// or the code of a failed read (isam_error). A record that builds no key is
// added at once, as isam_add_record adds it (its write is guarded instead).
int16_t isam_batch_add(const void* record);
// Records kept since the last commit.
int isam_batch_count();
// Called by a commit for each record kept that it did not store: its place
// among the records added since the last commit (from 0), and the code that
// refused it.
using IsamRefused = void (*)(int which, int16_t code, void* context);
// Stores the records kept, in the order they were added, and empties the
// batch, which stays begun; refused (when not null) is told of each record
// not stored. 0, or the code of the failure that ended the commit
// (isam_error): the records before the one it struck are stored, it and the
// ones after are refused. A failed last sync is reported with every record
// in the set as reads find it, none refused.
int16_t isam_batch_commit(IsamRefused refused, void* context);
// Ends the batch; records kept and not committed are dropped.
void isam_batch_end();

// ---- Record operations -----------------------------------------------------
// Record buffers are record_length bytes and stay the caller's; the engine
// remembers the address of the buffer that holds each data file's current
// record, from which next and previous start, and keeps its own copy of the
// record as it was read, added or rewritten. Rewrite and delete build the
// old keys from that copy and refuse with ERR_RECORD_CHANGED when the record
// on disk is no longer that copy (another program changed or deleted it
// since). A rewrite
// that changes a key moves the record to a new position.
int16_t isam_add_record(int16_t data_file, const void* record);
int16_t isam_rewrite_record(int16_t data_file, const void* record);
int16_t isam_delete_record(int16_t data_file);
int16_t isam_read_eq(int16_t index, const void* key, void* record);
int16_t isam_read_ge(int16_t index, const void* key, void* record);
int16_t isam_read_le(int16_t index, const void* key, void* record);
int16_t isam_read_first(int16_t index, void* record);
int16_t isam_read_last(int16_t index, void* record);
int16_t isam_read_next(int16_t index, void* record);
int16_t isam_read_prev(int16_t index, void* record);
// The reads of a whole index in key order that no change follows and that
// must not wait for writers (exports, checks). Each leaf is read once; the
// records are read without locks and each is taken only when it builds the
// key its leaf gave, else it is found again from that key in a leaf read
// afresh, so a card that a writer holds is read as last written and a card
// rewritten, moved or deleted meanwhile is read where it is now or passed
// over. Only a record that still fails after a few finds waits for the
// writer's lock on it (its change is under way). A leaf image may be older
// than the cards that follow it: cards added meanwhile may be missed, never
// read twice or out of order. First starts the scan (isam_read_ahead
// first); next goes on from the last record it gave or reported. 0;
// ERR_NOT_FOUND past the last key; a record that cannot be read is reported
// with its code (its key in the engine's read key) and passed over by the
// next call; after a leaf that cannot be read, next gives ERR_NO_CURRENT.
// The record given becomes the data file's current record.
int16_t isam_scan_first(int16_t index, void* record);
int16_t isam_scan_next(int16_t index, void* record);
// The same scan started at the first key at or after key, for the few cards
// of one key range; nothing is read ahead.
int16_t isam_scan_from(int16_t index, const void* key, void* record);
// The set's change counter: a file beside the parameter file that these
// programs rewrite at every change of a set on a network file system, so
// that readers there can keep what they read while it stays the same.
constexpr const char* ISAM_COUNTER_FILE = "CHANGES.CNT";
// A pass of reads that change nothing (a page of a list, a find): on a
// network file system the scans and the key ranks inside it read the set in
// large blocks, checked once at the start against the set's change counter
// and the files' headers and stamps, so a pass over a set nobody changed
// makes only those reads from the server. Outside such a pass each scan's
// first call checks alone. Passes nest; every begin needs its end.
int16_t isam_bulk_begin();
void isam_bulk_end();
// Tells the system that the data and index files of a file's set will be
// read whole soon. 0, or the code of a file that is not open.
int16_t isam_read_ahead(int16_t file);
// Where a key stands in an index, from the index alone (no record is read or
// locked): *total keys, *before of them ahead of key (or of the first key after
// it when it is gone). 0, or -1 when the index cannot be read or its leaves
// changed under the count; changes no error global.
int16_t isam_key_rank(int16_t index, const void* key, long* before, long* total);
// Builds the record's key for an index into key (64 bytes room); the key
// length, or 0 when the record gets no key in that index.
int16_t key_build(int16_t index, const void* record, uint8_t* key, int32_t position);
