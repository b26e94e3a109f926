// The engine's global state, its error globals, the fatal stop and the
// byte-order-independent coding of the file header.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "engine.h"

// Holds the variables the engine's functions share, and converts the file header between raw bytes
// and a FileHeader. A failing function stores its code through a setter and can return it in the
// same statement; one that returns a pointer or position leaves the reason in engine_error.
// eng_fatal is the way out for states that cannot be reported, and it does not return. The header
// decoder and encoder use the same fixed offsets, so they must change together.
FileControl* eng_files = nullptr;
int16_t eng_file_count = 0;
NodeBuffer* eng_node_buffers = nullptr;
int16_t eng_node_count = 0;
uint8_t* eng_node_images = nullptr;
int16_t node_sectors = 0;
int16_t eng_open_count = 0;
uint16_t eng_lru_clock = 0;
uint16_t eng_file_version = ENG_FILE_VERSION;
FileDefinition eng_defs[ENG_MAX_FILES];
uint8_t read_key[ENG_MAX_KEY];
uint8_t work_key[ENG_MAX_KEY];
int eng_dir_fd = AT_FDCWD;  // until isam_open names a directory
int16_t eng_flush_failed_file = 0;
bool eng_read_only = false;

// A 0 from idx_root is ambiguous without this: if engine_error is 0 too, the tree has no root yet,
// otherwise the read failed. Entry points such as idx_add_key therefore clear it first.
int16_t engine_error = 0;
int16_t isam_error = 0;
int16_t isam_error_file = 0;
void (*isam_fatal_hook)() = nullptr;
// Goes to printf with a single int, so a replacement may consume no other argument.
const char* isam_fatal_format = "\nORVANE Fatal Error #%d.";

int isam_error_cause = 0;
int eng_cause = 0;           // the cause of engine_error, when eng_cause_code is engine_error
int16_t eng_cause_code = 0;  // the engine code eng_cause belongs to
int eng_open_cause = 0;      // why the last eng_dos_open failed
char eng_locks_words[ENG_LOCKS_WORDS_SIZE];  // the words of ISAM_CAUSE_LOCKS_LOCAL

// A failure of the engine's own: a cause noted for the same code stays (the
// failure is passed up), any other is forgotten.
int16_t eng_set_error(int16_t code) {
  if (code != eng_cause_code || code != engine_error) eng_cause = 0, eng_cause_code = 0;
  engine_error = code;
  return code;
}

int16_t eng_set_error_cause(int16_t code, int cause) {
  engine_error = code;
  eng_cause = cause;
  eng_cause_code = cause ? code : 0;
  return code;
}

int eng_cause_of(long rc) { return rc < 0 ? int(-rc) : 0; }

int16_t isam_set_error(int16_t code, int16_t file) {
  isam_error = code;
  isam_error_file = file;
  isam_error_cause = code != 0 && code == eng_cause_code && code == engine_error ? eng_cause : 0;
  return code;
}

int16_t isam_set_error_cause(int16_t code, int16_t file, int cause) {
  isam_error = code;
  isam_error_file = file;
  isam_error_cause = cause;
  return code;
}

const char* isam_cause_text(int cause) {
  switch (cause) {
    case 0:
      return "";
    case ISAM_CAUSE_REBUILDING:
      return "a rebuild of the set is running; start again once it has ended";
    case ISAM_CAUSE_LOCKS_LOCAL:
      return eng_locks_words;
    default:
      return std::strerror(cause);
  }
}

// A fatal stop is a failure: it ends with status 3 so that a caller of the
// program never takes it for success.
void eng_fatal(int16_t code) {
  if (isam_fatal_hook) isam_fatal_hook();
  std::printf(isam_fatal_format, int(code));
  // Gets the message out before exit runs the atexit handlers and static destructors.
  std::fflush(stdout);
  std::exit(3);
}

// Reads 64 bytes from raw and validates none of the values.
void eng_header_decode(const uint8_t* raw, FileHeader* h) {
  h->version = eng_get_u16(raw + 0);
  h->node_size = eng_get_u16(raw + 2);
  h->record_length = eng_get_u16(raw + 4);
  h->grow_size = eng_get_u16(raw + 6);
  h->open_mode = int16_t(eng_get_u16(raw + 8));
  h->file_type = int16_t(eng_get_u16(raw + 10));
  std::memcpy(h->reserved_12, raw + 12, 4);
  h->status = raw[16];
  h->key_type = raw[17];
  h->duplicates = raw[18];
  h->reserved_19 = raw[19];
  h->key_count = eng_get_i32(raw + 20);
  h->free_head = eng_get_i32(raw + 24);
  h->logical_end = eng_get_i32(raw + 28);
  h->physical_end = eng_get_i32(raw + 32);
  std::memcpy(h->reserved_36, raw + 36, 4);
  h->root_node = eng_get_i32(raw + 40);
  std::memcpy(h->reserved_44, raw + 44, 6);
  h->leaf_bytes_max = eng_get_u16(raw + 50);
  h->branch_bytes_max = eng_get_u16(raw + 52);
  h->leaf_slots = eng_get_u16(raw + 54);
  h->branch_slots = eng_get_u16(raw + 56);
  h->key_length = int16_t(eng_get_u16(raw + 58));
  h->member_count = int16_t(eng_get_u16(raw + 60));
  h->member_number = int16_t(eng_get_u16(raw + 62));
}

// The fields fill bytes 0 to 63 without a gap, so raw needs no clearing first. Reserved bytes go
// back as they were decoded.
void eng_header_encode(const FileHeader& h, uint8_t* raw) {
  eng_put_u16(raw + 0, h.version);
  eng_put_u16(raw + 2, h.node_size);
  eng_put_u16(raw + 4, h.record_length);
  eng_put_u16(raw + 6, h.grow_size);
  eng_put_u16(raw + 8, uint16_t(h.open_mode));
  eng_put_u16(raw + 10, uint16_t(h.file_type));
  std::memcpy(raw + 12, h.reserved_12, 4);
  raw[16] = h.status;
  raw[17] = h.key_type;
  raw[18] = h.duplicates;
  raw[19] = h.reserved_19;
  eng_put_i32(raw + 20, h.key_count);
  eng_put_i32(raw + 24, h.free_head);
  eng_put_i32(raw + 28, h.logical_end);
  eng_put_i32(raw + 32, h.physical_end);
  std::memcpy(raw + 36, h.reserved_36, 4);
  eng_put_i32(raw + 40, h.root_node);
  std::memcpy(raw + 44, h.reserved_44, 6);
  eng_put_u16(raw + 50, h.leaf_bytes_max);
  eng_put_u16(raw + 52, h.branch_bytes_max);
  eng_put_u16(raw + 54, h.leaf_slots);
  eng_put_u16(raw + 56, h.branch_slots);
  eng_put_u16(raw + 58, uint16_t(h.key_length));
  eng_put_u16(raw + 60, uint16_t(h.member_count));
  eng_put_u16(raw + 62, uint16_t(h.member_number));
}
