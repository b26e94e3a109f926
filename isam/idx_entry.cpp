// Writing and removing one entry of a node in memory, keeping leading-byte and
// trailing-blank compression of the neighbouring entry right.
#include <cstring>

#include "engine.h"
#include "index.h"

namespace {

// Edits a node's packed entries in memory, where an entry may omit the leading bytes it shares
// with the entry before it and its own trailing blanks. Both operations work at the cursor, which
// the caller must have placed, and insertion also relies on prev_compare and last_compare. A
// change to one entry alters what its follower may omit, so the follower is shortened on insertion
// or lengthened on removal when needed. Writing the node to disk is left to the callers.
struct EntryShape {
  int pointer;  // 4 or 0
  int suffix;   // 4 or 0
  int k;        // compressible length
  int counts;   // compression count bytes
};

EntryShape shape_of(const NodeBuffer* b) {
  EntryShape s;
  s.pointer = b->entry_kind == ENTRY_KEY_ONLY ? 0 : IDX_POINTER_SIZE;
  s.suffix = b->entry_kind == ENTRY_POINTER_KEY ? 0 : IDX_SUFFIX_SIZE;
  // A 14-byte key with a suffix has k = 10; lead and trail are kept within k, so the suffix is
  // stored whole.
  s.k = b->key_length - s.suffix;
  s.counts = ((b->compression & KEY_LEADING) ? 1 : 0) + ((b->compression & KEY_TRAILING) ? 1 : 0);
  return s;
}

int trailing_blanks(const uint8_t* key, int k) {
  int t = 0;
  while (t < k && key[k - 1 - t] == ' ') ++t;
  return t;
}

// Stores an entry at `out`: pointer, lead, trail, key bytes lead..k-trail-1,
// suffix. Returns its size.
int store_entry(uint8_t* out, const NodeBuffer* b, const EntryShape& s, const uint8_t* key,
                int32_t pointer, int lead, int trail) {
  int pos = 0;
  if (s.pointer) {
    eng_put_i32(out, pointer);
    pos = IDX_POINTER_SIZE;
  }
  if (b->compression & KEY_LEADING) out[pos++] = uint8_t(lead);
  if (b->compression & KEY_TRAILING) out[pos++] = uint8_t(trail);
  int stored = s.k - lead - trail;
  std::memcpy(out + pos, key + lead, size_t(stored));
  pos += stored;
  if (s.suffix) {
    std::memcpy(out + pos, key + s.k, IDX_SUFFIX_SIZE);
    pos += IDX_SUFFIX_SIZE;
  }
  return pos;
}

}  // namespace

// Does not check for room and leaves count to the caller: idx_insert_split compares used with the
// limits afterwards.
void idx_insert_entry(NodeBuffer* b, const uint8_t* key, int32_t pointer) {
  if (last_compare > 0 || prev_compare < 0) eng_fatal(FATAL_INSERT_STATE);
  EntryShape s = shape_of(b);
  int trail = (b->compression & KEY_TRAILING) ? trailing_blanks(key, s.k) : 0;
  int lead = 0;
  if ((b->compression & KEY_LEADING) && prev_compare > 1) {
    // A compare result of 3 means the keys differ at their third byte, so 2 bytes are shared.
    lead = prev_compare - 1;
    if (lead > s.k - trail) lead = s.k - trail;
    if ((b->compression & KEY_TRAILING) && lead > s.k - prev_trail) lead = s.k - prev_trail;
    if (lead < 0) lead = 0;
  }
  int size = s.pointer + s.counts + (s.k - lead - trail) + s.suffix;

  int at;
  if (last_compare == 0) {
    at = b->cursor_offset + b->cursor_length;  // append after the cursor entry
  } else {
    // Insert before the follower (the cursor entry), re-compressing it first.
    if (b->compression & KEY_LEADING) {
      // A last_compare of -4 gives 3 bytes shared with the new key. The caps below keep L out of
      // the blanks that either entry omits.
      int L = -last_compare - 1;
      if (L > s.k - b->cursor_trail) L = s.k - b->cursor_trail;
      while (L > 0 && trail + L > s.k && key[L - 1] == ' ') --L;
      uint8_t* f = b->entries + b->cursor_offset;
      int follower_lead = f[s.pointer];
      if (L > follower_lead) {
        int drop = L - follower_lead;
        if (drop > size) eng_fatal(FATAL_FOLLOWER_SHRINK);
        uint8_t* bytes = f + s.pointer + s.counts;
        std::memmove(bytes, bytes + drop, size_t(b->used - (bytes + drop - b->entries)));
        f[s.pointer] = uint8_t(L);
        b->used = uint16_t(b->used - drop);
        b->cursor_length = uint16_t(b->cursor_length - drop);
      }
    }
    at = b->cursor_offset;
    std::memmove(b->entries + at + size, b->entries + at, size_t(b->used - at));
    // The cursor stays on the follower, now size bytes further on and one entry later.
    b->cursor_offset = uint16_t(b->cursor_offset + size);
    ++b->cursor_entry;
  }
  store_entry(b->entries + at, b, s, key, pointer, lead, trail);
  b->used = uint16_t(b->used + size);
}

void idx_remove_entry(NodeBuffer* b) {
  EntryShape s = shape_of(b);
  int16_t e = b->cursor_entry;
  if (e == b->count) {
    b->used = uint16_t(b->used - b->cursor_length);
    b->cursor_offset = b->cursor_length = 0;
    b->cursor_entry = 0;
    --b->count;
    return;
  }
  int removed_offset = b->cursor_offset;
  int removed_length = b->cursor_length;
  int removed_lead = (b->compression & KEY_LEADING) ? b->entries[removed_offset + s.pointer] : 0;
  // This moves the cursor to the follower, so the removed entry's offset, length and lead are
  // saved first.
  const uint8_t* key = idx_entry_key(b, int16_t(e + 1));  // the follower, expanded
  int follower_offset = b->cursor_offset;
  int follower_length = b->cursor_length;
  int follower_lead = (b->compression & KEY_LEADING) ? b->entries[follower_offset + s.pointer] : 0;
  int rest = follower_offset + follower_length;  // first byte after the follower

  // Here the removed entry omitted at least as many leading bytes, so the entry before it still
  // supplies them and the follower can slide down unchanged.
  if (b->compression == 0 || !(b->compression & KEY_LEADING) || follower_lead <= removed_lead) {
    std::memmove(b->entries + removed_offset, b->entries + follower_offset,
                 size_t(b->used - follower_offset));
    b->used = uint16_t(b->used - removed_length);
  } else {
    // The follower takes over the bytes it shared with the removed entry.
    int gained = follower_lead - removed_lead;
    int shrink = removed_length - gained;
    // A positive shrink means the longer follower ends before rest, so storing it cannot overwrite
    // entries still to be moved.
    if (shrink <= 0) eng_fatal(FATAL_REMOVE_SHRINK);
    int32_t pointer = s.pointer ? eng_get_i32(b->entries + follower_offset) : 0;
    int trail = b->cursor_trail;
    follower_length =
        store_entry(b->entries + removed_offset, b, s, key, pointer, removed_lead, trail);
    std::memmove(b->entries + removed_offset + follower_length, b->entries + rest,
                 size_t(b->used - rest));
    b->used = uint16_t(b->used - shrink);
  }
  b->cursor_offset = uint16_t(removed_offset);
  b->cursor_length = uint16_t(follower_length);
  --b->count;
}
