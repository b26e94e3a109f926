// Layout figures of a member's nodes: entry shapes, the high key's place, the
// room for entries, the consistency test of an image, and capacity choice.
#include "engine.h"
#include "index.h"

NodeLayout idx_layout(const FileControl* member, bool leaf) {
  const FileHeader& h = member->header;
  NodeLayout l;
  bool dups = h.duplicates == 1;
  l.kind = !dups ? ENTRY_POINTER_KEY : leaf ? ENTRY_KEY_ONLY : ENTRY_POINTER_DUP_KEY;
  l.key_length = h.key_length;
  l.compression = h.key_type & KEY_COMPRESSION;
  l.pointer = l.kind == ENTRY_KEY_ONLY ? 0 : IDX_POINTER_SIZE;
  l.suffix = l.kind == ENTRY_POINTER_KEY ? 0 : IDX_SUFFIX_SIZE;
  l.counts = ((l.compression & KEY_LEADING) ? 1 : 0) + ((l.compression & KEY_TRAILING) ? 1 : 0);
  l.compressible = l.key_length - l.suffix;
  return l;
}

int idx_high_key_offset(const FileControl* member) {
  NodeLayout l = idx_layout(member, true);
  int s = l.key_length + l.counts + l.pointer;
  return (int(member->header.leaf_slots) - 1) * s + l.pointer;
}

int idx_entry_room(const NodeBuffer* b) {
  const FileControl* member = &eng_files[b->file_number];
  int node_size = eng_host(const_cast<FileControl*>(member))->header.node_size;
  // Never more than the image can take with one more entry of the largest kind.
  int room = node_size - NODE_HEADER_SIZE;
  int image_room = int(eng_image_size()) - NODE_HEADER_SIZE - IDX_EXPANDED_SIZE - 2;
  if (room > image_room) room = image_room;
  if (b->leaf) {
    int high = idx_high_key_offset(member);
    if (high < room) room = high;
  }
  return room < 0 ? 0 : room;
}

// Whether a node image hangs together: header within bounds and, for
// compressed entries, the entry chain ending exactly at `used`. A torn read
// (old and new bytes of a concurrent write mixed) almost always fails this.
bool idx_image_consistent(const uint8_t* image, const FileControl* member, int node_size) {
  NodeHeader h;
  idx_header_decode(image, &h);
  if (h.count < 0 || h.leaf > 1) return false;
  // Interior nodes are made with entries and never lose them.
  if (!h.leaf && h.count == 0) return false;
  if (int(h.used) > node_size - NODE_HEADER_SIZE) return false;
  if (!h.leaf && h.left_sibling != 0) return false;
  if (h.right_sibling < 0 || h.left_sibling < 0) return false;
  NodeLayout l = idx_layout(member, h.leaf == 1);
  if (l.compression == 0) return int(h.used) == int(h.count) * (l.key_length + l.pointer);
  const uint8_t* e = image + NODE_HEADER_SIZE;
  int offset = 0;
  for (int i = 0; i < h.count; ++i) {
    int pos = offset + l.pointer;
    if (pos + l.counts > h.used) return false;
    int lead = (l.compression & KEY_LEADING) ? e[pos++] : 0;
    int trail = (l.compression & KEY_TRAILING) ? e[pos++] : 0;
    if (lead + trail > l.compressible) return false;
    if (i == 0 && lead != 0) return false;
    offset = pos + (l.compressible - lead - trail) + l.suffix;
    if (offset > h.used) return false;
  }
  return offset == int(h.used);
}

int idx_choose_capacity(FileHeader* h) {
  FileControl probe{};
  probe.header = *h;
  NodeLayout leaf = idx_layout(&probe, true);
  NodeLayout branch = idx_layout(&probe, false);
  int slot = leaf.key_length + leaf.counts + leaf.pointer;  // a leaf slot, s
  int branch_entry = branch.pointer + branch.counts + branch.key_length;
  int area = int(h->node_size) - NODE_HEADER_SIZE;
  // The high key must lie inside the node: (slots - 1) * s + p + key_length <= area.
  int before_high = (area - leaf.pointer - leaf.key_length) / slot;
  // Room for at least two entries besides the margin in each kind of node.
  if (before_high < 3 || area / branch_entry < 3) return ERR_NODE_TOO_BIG;
  h->leaf_slots = uint16_t(before_high + 1);
  h->branch_slots = uint16_t(area / branch_entry);
  // One uncompressed entry of margin: a node split off with its first entry
  // stored whole again may pass its limit by that much.
  h->leaf_bytes_max = uint16_t((before_high - 1) * slot);
  h->branch_bytes_max = uint16_t(area - branch_entry);
  return 0;
}
