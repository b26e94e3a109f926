// Two-way sync of a set with a vdir folder (one vCard file per contact), and
// the rules every writer of such a folder follows: one writer at a time, a
// marker naming the set the folder belongs to, files written by scratch file
// and rename, and only files known as ours ever removed.
//
// The sync's memory. SYNC.DAT (file 5, 512-byte records) holds what the last
// run saw of each contact of each folder the set is synced with; SYNC.IDX
// (file 6) keys it by the folder's id and a hash of the contact's UID. Both
// are plain engine files declared in ORVANE.DDL beside the card's.
//
//   Memory record (SYNC.DAT)
//   OFFSET SIZE FIELD         DESCRIPTION
//        0    2 flag          0 (a first byte 0xFF marks a deleted record)
//        2    8 folder id     the folder's, as its marker gives it
//       10    8 uid hash      FNV-1a 64 of the UID, big-endian
//       18   10 card key      the key of the contact's card when last seen
//       28    8 set hash      of the contact as the set held it
//       36    8 file hash     of the file's bytes
//       44    8 set seen      when a run first saw the set's version (Unix time in microseconds)
//       52    8 file seen     when a run first saw the file's version
//       60    8 set pending   a version of the set seen but not yet carried over
//       68    8 set pending seen
//       76    8 file pending  a version of the file seen but not yet carried over
//       84    8 file pending seen
//       92    2 uid length
//       94    2 name length
//       96  168 uid           (its first 168 bytes; the hash tells UIDs apart)
//      264  246 name          the file's name in the folder
//      510    2 reserved      0
//
// The record of folder id and uid hash 0 holds the set's own id in its uid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "card_ext.h"
#include "card_record.h"

// ---- Files --------------------------------------------------------------------
constexpr int16_t CS_SYNC_DATA_FILE = 5;
constexpr int16_t CS_SYNC_INDEX = 6;
constexpr int CS_SYNC_RECORD = 512;
constexpr int CS_SYNC_KEY_LENGTH = 16;
constexpr const char* CS_SYNC_DATA_NAME = "SYNC.DAT";
constexpr const char* CS_SYNC_INDEX_NAME = "SYNC.IDX";
// The parameter-file groups that declare the two files.
extern const char* const CS_SYNC_PARAM_LINES;

struct SyncRecord {
  uint8_t flag[2];
  uint8_t folder[8];
  uint8_t uid_hash[8];
  char card_key[CARD_KEY_LENGTH];
  uint64_t set_hash;
  uint64_t file_hash;
  int64_t set_seen;
  int64_t file_seen;
  uint64_t set_pending;
  int64_t set_pending_seen;
  uint64_t file_pending;
  int64_t file_pending_seen;
  uint16_t uid_length;
  uint16_t name_length;
  char uid[168];
  char name[246];
  uint8_t reserved[2];
} __attribute__((packed));
static_assert(sizeof(SyncRecord) == CS_SYNC_RECORD, "memory record layout");
static_assert(offsetof(SyncRecord, set_hash) == 28 && offsetof(SyncRecord, uid) == 96 &&
                  offsetof(SyncRecord, name) == 264,
              "memory record layout");

// Whether the open set has the two files, laid out as above.
bool cs_sync_ready();
uint64_t cs_sync_hash(const void* bytes, size_t length, uint64_t h = 14695981039346656037ull);

// What the memory says of one contact of one folder.
struct SyncMemory {
  std::string uid;
  std::string name;
  char card_key[CARD_KEY_LENGTH] = {};
  uint64_t set_hash = 0, file_hash = 0;
  int64_t set_seen = 0, file_seen = 0;
  uint64_t set_pending = 0, file_pending = 0;
  int64_t set_pending_seen = 0, file_pending_seen = 0;
};
// Every remembered contact of the folder. 0 or the engine's code.
int cs_sync_load(const std::string& folder_id, std::vector<SyncMemory>* out);
// Stores one contact's memory, replacing what was there. 0 or the code.
int cs_sync_store(const std::string& folder_id, const SyncMemory& m);
// Forgets one contact. 0 or the code.
int cs_sync_forget(const std::string& folder_id, const std::string& uid);
// The set's own id, made (and stored) on first use when make is set. 0, or
// the engine's code; "" in *id when there is none and make is not set.
int cs_sync_set_id(bool make, std::string* id);

// ---- The folder ---------------------------------------------------------------
// The folder's own file, never a contact's: which set it belongs to.
constexpr const char* CS_VDIR_MARKER = ".cardset.marker";

struct CsVdir {
  std::string path;
  int dir_fd = -1;
  int lock_fd = -1;
  std::string folder_id;              // from the marker, or new
  bool marked = false;                // the marker was there
  std::vector<std::string> exported;  // the files an export wrote there
  std::string marker;                 // the marker's text as read
  CsVdir() = default;
  CsVdir(const CsVdir&) = delete;
  CsVdir& operator=(const CsVdir&) = delete;
  ~CsVdir();
};
// Opens the folder (made when missing) and takes its lock, waiting for
// another sync or export that holds it; then reads its marker. Refused when
// the marker names another set. set_id is the set's id, set_path its folder
// as an id for sets that have none. CS_OK or CS_FAILED after a message.
int cs_vdir_open(const std::string& path, const std::string& set_id, const std::string& set_path,
                 CsVdir* v);
// Writes the marker (the set's id, the folder's, the export's files) where
// it says otherwise.
int cs_vdir_write_marker(const CsVdir& v, const std::string& set_id, const std::string& set_path);
// Writes a file of the folder by scratch file and rename, its folder synced
// by cs_vdir_sync. CS_OK or CS_FAILED after a message.
int cs_vdir_put_file(const CsVdir& v, const std::string& name, const std::string& text);
// The scratch files that a killed writer left, removed; how many.
long cs_vdir_remove_leftovers(const CsVdir& v);
// The folder's entries flushed, so that the names written survive a power
// cut. CS_OK or CS_FAILED after a message.
int cs_vdir_sync(const CsVdir& v);
// The file name of a contact made here: UID.vcf where the UID is a plain
// name, else one made from the UID's hash.
std::string cs_vdir_file_name(const std::string& uid);
// Whether the name is one of a contact's files that a folder may hold
// (".vcf", no leading dot, not the folder's own).
bool cs_vdir_contact_name(const std::string& name);

// The open set's folder as an absolute path, without links.
std::string cs_set_real_path();

int cs_sync(const std::vector<std::string>& args);

// Reads one contact's vCard text as the card and extended record the set
// would hold for it (stamped with date and time); the names of properties
// over the record's limit, left out of it, go to *dropped. 0, or -1 with *why.
int cs_sync_read_contact(std::string_view text, const char* date, const char* time,
                         CardRecord* card, CardExt* ext, std::vector<std::string>* dropped,
                         std::string* why);
