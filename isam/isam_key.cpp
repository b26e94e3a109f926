// Building a record's key for an index from its key segments.
#include "engine.h"

namespace {

uint8_t upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? uint8_t(c - 0x20) : c; }

// Modes 4 and 5: the string part begins at record_length; skip `ordinal`
// NUL-terminated strings and copy the next up to its NUL, blank-filled.
void string_segment(const uint8_t* record, uint16_t record_length, const KeySegment& s, bool fold,
                    uint8_t* out) {
  const uint8_t* q = record + record_length;
  for (int16_t i = 0; i < s.position; ++i) {
    while (*q) ++q;
    ++q;
  }
  int16_t n = 0;
  for (; n < s.length && q[n]; ++n) out[n] = fold ? upper(q[n]) : q[n];
  for (; n < s.length; ++n) out[n] = ' ';
}

}  // namespace

int16_t key_build(int16_t index, const void* record_buffer, uint8_t* key, int32_t position) {
  if (index < 0 || index >= eng_file_count) {
    eng_set_error(ERR_BAD_FILE_NUMBER);
    return 0;
  }
  const FileDefinition& def = eng_defs[index];
  const uint8_t* record = static_cast<const uint8_t*>(record_buffer);
  uint16_t record_length =
      def.data_file >= 0 ? eng_files[def.data_file].header.record_length : uint16_t(0);
  int16_t length = 0;
  for (const KeySegment& s : def.segments) {
    if (s.position < 0) break;
    uint8_t* out = key + length;
    const uint8_t* in = record + s.position;
    switch (s.mode) {
      case 0:
        for (int16_t i = 0; i < s.length; ++i) out[i] = in[i];
        break;
      case 1:
        for (int16_t i = 0; i < s.length; ++i) out[i] = in[s.length - 1 - i];
        break;
      case 2:
        for (int16_t i = 0; i < s.length; ++i) out[i] = upper(in[i]);
        break;
      case 3:
        for (int16_t i = 0; i < s.length; ++i) out[i] = upper(in[s.length - 1 - i]);
        break;
      case 4:
      case 5:
        string_segment(record, record_length, s, s.mode == 5, out);
        break;
      default:
        eng_fatal(FATAL_BAD_SEGMENT_MODE);
    }
    length = int16_t(length + s.length);
  }
  int16_t segment_part = length;
  // The index takes only 1 for duplicates; the open made sure the position
  // fits the key (isam_check_key_length).
  if (eng_files[index].header.duplicates == 1) {
    eng_put_i32_be(key + length, position);
    length = int16_t(length + 4);
  }
  if (segment_part == 0) return 0;
  if (def.null_mode == 1) {
    bool all_null = true;
    for (int16_t i = 0; i < segment_part && all_null; ++i) all_null = key[i] == def.null_byte;
    if (all_null) return 0;
  }
  return length;
}

int16_t isam_check_key_length(int16_t index, int16_t key_length) {
  const FileHeader& h = eng_files[index].header;
  int length = h.duplicates == 1 ? 4 : 0;
  for (const KeySegment& s : eng_defs[index].segments) {
    if (s.position < 0) break;
    length += s.length;
  }
  // Callers pass keys as long as the parameter file says; the index copies
  // and compares as many bytes as its header says.
  if (length != h.key_length || key_length != h.key_length)
    return isam_set_error(ERR_PARAM_KEY_LENGTH, index);
  return 0;
}
