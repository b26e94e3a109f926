// Reading the parameter file: items separated by white space, read in fixed
// groups, each group checked as it is read.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine.h"

namespace {

// The next run of non-blank characters; false at the end of the file or when
// the run does not fit size - 1 characters (it is then consumed whole).
bool next_token(PrmReader* in, char* out, size_t size) {
  int c;
  do c = std::fgetc(in->file);
  while (c != EOF && std::isspace(c));
  if (c == EOF) return false;
  size_t n = 0;
  bool fits = true;
  while (c != EOF && !std::isspace(c)) {
    if (n + 1 < size)
      out[n++] = char(c);
    else
      fits = false;
    c = std::fgetc(in->file);
  }
  out[n] = '\0';
  return fits;
}

// A signed decimal 16-bit number; anything else counts as a missing item.
bool next_number(PrmReader* in, int16_t* value) {
  char token[32];
  if (!next_token(in, token, sizeof token)) return false;
  char* end = nullptr;
  long v = std::strtol(token, &end, 10);
  if (end == token || *end != '\0' || v < INT16_MIN || v > INT16_MAX) return false;
  *value = int16_t(v);
  return true;
}

bool next_numbers(PrmReader* in, int16_t* const* values, int count) {
  for (int i = 0; i < count; ++i)
    if (!next_number(in, values[i])) return false;
  return true;
}

}  // namespace

std::FILE* prm_open(const char* path) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* f = ::fdopen(fd, "r");
  if (!f) ::close(fd);
  return f;
}

int16_t prm_read_sizes(PrmReader* in, int16_t sizes[PRM_SIZE_COUNT]) {
  for (int i = 0; i < PRM_SIZE_COUNT; ++i)
    if (!next_number(in, &sizes[i])) return isam_set_error(ERR_PARAM_SIZES, 0);
  if (int(sizes[PRM_INDEX_FILES]) + sizes[PRM_DATA_FILES] > ENG_MAX_FILES)
    return isam_set_error(ERR_PARAM_TOO_MANY_FILES, 0);
  return 0;
}

int16_t prm_read_data_line(PrmReader* in, PrmDataLine* line) {
  *line = PrmDataLine{};
  bool ok = next_number(in, &line->number) && next_token(in, line->name, sizeof line->name);
  int16_t* rest[] = {&line->record_length, &line->grow_size, &line->mode, &line->slots};
  if (!ok || !next_numbers(in, rest, 4)) return isam_set_error(ERR_PARAM_DATA_LINE, line->number);
  if (line->slots > ENG_MAX_INDEXES) return isam_set_error(ERR_PARAM_TOO_MANY_KEYS, line->number);
  return 0;
}

int16_t prm_read_index_line(PrmReader* in, int16_t slot, PrmIndexLine* line) {
  *line = PrmIndexLine{};
  bool ok = next_number(in, &line->number) && next_token(in, line->name, sizeof line->name);
  int16_t* rest[] = {&line->key_length, &line->key_type,  &line->duplicates,
                     &line->members,    &line->grow_size, &line->mode,
                     &line->null_mode,  &line->null_byte, &line->segment_count};
  // A negative member count would walk the slot counter backwards.
  if (!ok || !next_numbers(in, rest, 9) || line->members < 0)
    return isam_set_error(ERR_PARAM_KEY_LINE, slot);
  if (line->segment_count > ENG_MAX_SEGMENTS || line->segment_count < 0)
    return isam_set_error(ERR_PARAM_SEGMENT_COUNT, line->number);
  return 0;
}

int16_t prm_read_member_line(PrmReader* in, int16_t expected, PrmMemberLine* line) {
  *line = PrmMemberLine{};
  int16_t* items[] = {&line->number,    &line->key_length, &line->key_type,     &line->duplicates,
                      &line->null_mode, &line->null_byte,  &line->segment_count};
  if (!next_numbers(in, items, 7)) return isam_set_error(ERR_PARAM_MEMBER_LINE, expected);
  if (line->number != expected) return isam_set_error(ERR_PARAM_MEMBER_NUMBER, expected);
  if (line->segment_count > ENG_MAX_SEGMENTS || line->segment_count < 0)
    return isam_set_error(ERR_PARAM_SEGMENT_COUNT, expected);
  return 0;
}

int16_t prm_read_segment_lines(PrmReader* in, int16_t index, int16_t count,
                               KeySegment segments[ENG_MAX_SEGMENTS]) {
  for (int16_t i = 0; i < count; ++i) {
    KeySegment& s = segments[i];
    int16_t* items[] = {&s.position, &s.length, &s.mode};
    if (!next_numbers(in, items, 3)) return isam_set_error(ERR_PARAM_SEGMENT_LINE, index);
  }
  if (count < ENG_MAX_SEGMENTS) segments[count].position = -1;
  return 0;
}

int16_t prm_read_segments(PrmReader* in, int16_t data_file, int16_t index, int16_t slot,
                          int16_t key_length, int16_t duplicates, int16_t null_mode,
                          int16_t null_byte, int16_t segment_count) {
  if (slot < 0 || slot >= ENG_MAX_INDEXES)
    return isam_set_error(ERR_PARAM_TOO_MANY_KEYS, data_file);
  FileDefinition& data = eng_defs[data_file];
  FileDefinition& def = eng_defs[index];
  data.index_list[slot] = index;
  def.data_file = data_file;
  def.null_byte = uint8_t(null_byte);
  def.null_mode = null_mode;
  int16_t rc = prm_read_segment_lines(in, index, segment_count, def.segments);
  if (rc) return rc;

  // Keys are built into 64-byte buffers from the caller's record: a segment
  // must lie inside the record and the key inside the buffer.
  const FileHeader& record = eng_files[data_file].header;
  int remainder = key_length;
  for (int16_t i = 0; i < segment_count; ++i) {
    const KeySegment& s = def.segments[i];
    remainder -= s.length;
    if (s.length < 0) return isam_set_error(ERR_PARAM_SEGMENT_LINE, index);
    if (s.mode == 4 || s.mode == 5) {
      // The string part lies beyond the fixed-length record the caller passes.
      if (record.file_type == FILE_TYPE_DATA) return isam_set_error(ERR_PARAM_SEGMENT_LINE, index);
    } else if (s.mode >= 0 && s.mode <= 3 && s.position >= 0 &&
               int(s.position) + s.length > record.record_length) {
      return isam_set_error(ERR_PARAM_SEGMENT_LINE, index);
    }
  }
  if (remainder != (duplicates == 1 ? 4 : 0)) return isam_set_error(ERR_PARAM_KEY_LENGTH, index);
  if (key_length > ENG_MAX_KEY) return isam_set_error(ERR_KEY_TOO_LONG, index);
  return 0;
}

int16_t isam_claim_number(int16_t file) {
  if (file < 0 || file >= eng_file_count) return isam_set_error(ERR_BAD_FILE_NUMBER, file);
  // A number that an index already takes for one of its members is in use too.
  if (eng_defs[file].claimed || eng_defs[file].data_file >= 0)
    return isam_set_error(ERR_NUMBER_IN_USE, file);
  eng_defs[file].claimed = 1;
  return 0;
}
