// Verification of one index member's tree, for the shell tool's check and for
// tests: every invariant the index relies on, read with bounds checks of its
// own, so damaged nodes are reported and never stop the program.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine.h"
#include "index.h"
#include "isam_admin.h"

namespace {

struct Entry {
  uint8_t key[IDX_MAX_KEY];
  int32_t pointer;  // child, or record position
};

struct Node {
  int32_t position = 0;
  NodeHeader h{};
  std::vector<Entry> entries;
  uint8_t high[IDX_MAX_KEY] = {};
  bool readable = false;
};

// One object serves one run: run first checks the header fields that decoding depends on, then
// walks the tree, and read_node decodes each node reached. seen_ and result_ build up over the
// whole walk, so a second run would find its nodes in seen_ already. Both callbacks are held by
// reference and must outlive the object.
class Verifier {
 public:
  Verifier(FileControl* member, const IdxProblem& problem, const IdxVisit& visit)
      : m_(member), host_(eng_host(member)), problem_(problem), visit_(visit) {}

  IdxVerifyResult run();

 private:
  FileControl* m_;
  FileControl* host_;
  const IdxProblem& problem_;
  const IdxVisit& visit_;
  IdxVerifyResult result_{};
  NodeLayout leaf_{}, branch_{};
  int node_size_ = 0;
  int first_node_ = 0;
  bool comparable_ = false;
  std::unordered_set<int32_t> seen_;
  std::vector<uint8_t> image_;

  void report(int32_t node, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  bool read_node(int32_t position, Node* node);
  // Whether a sorts after b (at or before b); false for every pair when the
  // key type is unknown, which is reported once instead.
  bool above(const uint8_t* a, const uint8_t* b) const {
    return comparable_ && idx_compare_keys(a, b, m_) > 0;
  }
  // This is not the negation of above: with an unknown key type both return false, so an order
  // check has to report on a true result to stay silent then.
  bool not_above(const uint8_t* a, const uint8_t* b) const {
    return comparable_ && idx_compare_keys(a, b, m_) <= 0;
  }
  bool all_ff(const uint8_t* key) const {
    for (int i = 0; i < m_->header.key_length; ++i)
      if (key[i] != 0xFF) return false;
    return true;
  }
  std::string hex(const uint8_t* key) const { return adm_hex(key, size_t(m_->header.key_length)); }
};

// A problem is counted even when the caller gave no callback. Text longer than 399 characters is
// cut.
void Verifier::report(int32_t node, const char* fmt, ...) {
  char text[400];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  char line[480];
  if (node != 0) {
    std::snprintf(line, sizeof line, "member %d node %ld: %s", int(m_->header.member_number),
                  long(node), text);
  } else {
    std::snprintf(line, sizeof line, "member %d: %s", int(m_->header.member_number), text);
  }
  ++result_.problems;
  if (problem_) problem_(line);
}

// Reads and decodes one node; false (reported) when it cannot be used.
bool Verifier::read_node(int32_t position, Node* node) {
  node->position = position;
  node->entries.clear();
  node->readable = false;
  // The header blocks come first, so with two members no node starts below 64 * 3 = 192.
  // logical_end is itself a used byte, hence the - 1: a 512-byte node at 192 needs a logical_end
  // of at least 703. The sum is 64-bit because a damaged link can lie near the int32 limit. Links
  // that are zero or negative fail here too.
  if (position < first_node_ || int64_t(position) + node_size_ - 1 > host_->header.logical_end) {
    report(position, "position outside the file's nodes");
    return false;
  }
  // This is also what ends the walk on a cycle of right links, since no position gets past here
  // twice.
  if (!seen_.insert(position).second) {
    report(position, "reached twice (a cycle or a shared child)");
    return false;
  }
  ++result_.nodes;
  if (eng_block_io(ENG_IO_READ, host_, position, image_.data(), uint16_t(node_size_)) != 0) {
    report(position, "cannot be read (error %d)", int(engine_error));
    // The failure has been reported as a finding, so it must not stay behind as the engine's
    // current error.
    engine_error = 0;
    return false;
  }
  NodeHeader& h = node->h;
  idx_header_decode(image_.data(), &h);
  // A host and its members share one file, so a damaged link can land on a well-formed node of
  // another member's tree.
  if (h.owner != uint8_t(m_->header.member_number)) {
    report(position, "owner %d, not this member", int(h.owner));
    return false;
  }
  if (h.leaf > 1) {
    report(position, "leaf flag %d", int(h.leaf));
    return false;
  }
  if (h.count < 0) {
    report(position, "negative entry count %d", int(h.count));
    return false;
  }
  const NodeLayout& l = h.leaf ? leaf_ : branch_;
  // Two limits apply. Entries that run into a leaf's high key are reported but still decoded,
  // because they lie inside the image; entries that run past the node end the decoding.
  int room = node_size_ - NODE_HEADER_SIZE;
  if (h.leaf) room = idx_high_key_offset(m_);
  if (int(h.used) > room) {
    report(position, "%d bytes of entries, room for %d%s", int(h.used), room,
           h.leaf ? " below the high key" : "");
    if (int(h.used) > node_size_ - NODE_HEADER_SIZE) return false;
  }
  if (!h.leaf && h.left_sibling != 0) report(position, "interior node with a left link");
  const uint8_t* area = image_.data() + NODE_HEADER_SIZE;
  int offset = 0;
  int prev_trail = 0;
  for (int i = 0; i < h.count; ++i) {
    Entry e{};
    int pos = offset;
    if (pos + l.pointer + l.counts > h.used) {
      report(position, "entry %d runs past the used bytes", i + 1);
      return false;
    }
    if (l.pointer) {
      e.pointer = eng_get_i32(area + pos);
      pos += IDX_POINTER_SIZE;
    }
    int lead = (l.compression & KEY_LEADING) ? area[pos++] : 0;
    int trail = (l.compression & KEY_TRAILING) ? area[pos++] : 0;
    // lead bytes are taken from the key before, trail bytes are blanks left out, and the rest is
    // stored. With 10 compressible bytes, lead 3 and trail 4, 3 bytes are stored. A larger sum
    // would make stored negative, and the copy size below would wrap to a huge value.
    if (lead + trail > l.compressible) {
      report(position, "entry %d: lead %d and trail %d exceed %d bytes", i + 1, lead, trail,
             l.compressible);
      return false;
    }
    if (i == 0 && lead != 0) report(position, "first entry has lead count %d", lead);
    // The blanks cut from the key before are not stored, so sharing must stop in front of them:
    // with 10 compressible bytes and a previous trail of 4, lead may be 6 but not 7. Decoding can
    // go on, as the expanded key before holds those blanks.
    if ((l.compression & KEY_TRAILING) && i > 0 && lead > l.compressible - prev_trail)
      report(position, "entry %d shares more than its predecessor stores", i + 1);
    int stored = l.compressible - lead - trail;
    if (pos + stored + l.suffix > h.used) {
      report(position, "entry %d runs past the used bytes", i + 1);
      return false;
    }
    if (i > 0) std::memcpy(e.key, node->entries.back().key, size_t(lead));
    std::memcpy(e.key + lead, area + pos, size_t(stored));
    pos += stored;
    std::memset(e.key + lead + stored, ' ', size_t(trail));
    if (l.suffix) {
      std::memcpy(e.key + l.compressible, area + pos, IDX_SUFFIX_SIZE);
      pos += IDX_SUFFIX_SIZE;
    }
    // Such entries store no separate pointer: the record position is the last 4 bytes of the key,
    // big-endian, so it can be read only once the whole key is rebuilt.
    if (l.kind == ENTRY_KEY_ONLY)
      e.pointer = eng_get_i32_be(e.key + l.key_length - IDX_SUFFIX_SIZE);
    offset = pos;
    prev_trail = trail;
    node->entries.push_back(e);
  }
  if (offset != int(h.used))
    report(position, "entries end at %d, used says %d", offset, int(h.used));
  if (h.leaf) std::memcpy(node->high, area + idx_high_key_offset(m_), size_t(l.key_length));
  node->readable = true;
  return true;
}

// Header faults that would make decoding read outside the image return early; the others are
// reported and the walk goes on. The layouts and image_ must be set before the first read_node.
IdxVerifyResult Verifier::run() {
  const FileHeader& h = m_->header;
  node_size_ = host_->header.node_size;
  first_node_ = ENG_HEADER_SIZE * (host_->header.member_count + 1);
  comparable_ = idx_key_type_known(h.key_type);
  if (!comparable_) report(0, "key type %d is not one the index knows", int(h.key_type));
  if (h.key_length < 1 || h.key_length > IDX_MAX_KEY ||
      (h.duplicates == 1 && h.key_length <= IDX_SUFFIX_SIZE)) {
    report(0, "key length %d", int(h.key_length));
    return result_;
  }
  if (node_size_ <= NODE_HEADER_SIZE) {
    report(0, "node size %d", node_size_);
    return result_;
  }
  leaf_ = idx_layout(m_, true);
  branch_ = idx_layout(m_, false);
  int high = idx_high_key_offset(m_);
  if (h.leaf_slots < 1 || NODE_HEADER_SIZE + high + h.key_length > node_size_) {
    report(0, "leaf high key slot %d lies outside the node", int(h.leaf_slots));
    return result_;
  }
  // The capacity fields the splits rely on: a leaf's entries stop before its
  // high key, an interior node's within the node, and each kind of node
  // holds at least two entries of the largest size.
  int slot = leaf_.key_length + leaf_.counts + leaf_.pointer;
  // A slot is an entry at full size. With 10 key bytes, 2 count bytes and a 4-byte pointer it
  // takes 16, so leaf_slots 30 leaves 29 * 16 = 464 bytes for entries, and a leaf_bytes_max of 470
  // is reported.
  int leaf_room = (int(h.leaf_slots) - 1) * slot;
  int area = node_size_ - NODE_HEADER_SIZE;
  if (h.leaf_bytes_max > leaf_room)
    report(0, "leaf byte limit %d runs past the high key at %d", int(h.leaf_bytes_max), leaf_room);
  if (h.branch_bytes_max > area)
    report(0, "branch byte limit %d runs past the node's %d entry bytes", int(h.branch_bytes_max),
           area);
  if (2 * slot > leaf_room || 2 * (branch_.pointer + branch_.counts + branch_.key_length) > area)
    report(0, "a node holds fewer than two entries of %d bytes", int(h.key_length));
  image_.assign(size_t(node_size_), 0);
  if (h.root_node == 0) {
    if (h.key_count != 0) report(0, "empty tree but key count %ld", long(h.key_count));
    return result_;
  }

  // Level by level from the root: each level is walked along its right links
  // from its leftmost node, against the children its parent level lists.
  std::vector<int32_t> children{h.root_node};
  std::vector<const uint8_t*> bounds;  // upper bound of each child, null = none
  std::vector<std::vector<uint8_t>> bound_store;
  bounds.push_back(nullptr);
  bool last_level = false;
  int levels = 0;
  int64_t keys = 0;
  while (!last_level) {
    if (++levels > 64) {
      report(0, "more than 64 levels");
      break;
    }
    std::vector<int32_t> next_children;
    std::vector<std::vector<uint8_t>> next_store;
    size_t child = 0;                // index in children of the node expected next
    const uint8_t* upper = nullptr;  // bound of the current parent entry
    const uint8_t* lower = nullptr;  // bound of the parent entry before
    std::vector<uint8_t> last_key;   // last key (or high key) of the previous node
    int32_t previous = 0;
    int level_leaf = -1;
    Node node;
    for (int32_t p = children.front(); p != 0;) {
      if (!read_node(p, &node)) break;
      // A split can leave a node that is linked from its left neighbour but not listed by the
      // parent. It matches no child and is held to the bounds of the last one matched. If the
      // parent lists A up to 40 and C up to 80 and the links run A, B, C, then B's keys must also
      // be at most 40.
      if (child < children.size() && children[child] == p) {
        lower = child > 0 ? bounds[child - 1] : nullptr;
        upper = bounds[child];
        ++child;
      }
      if (level_leaf == -1) level_leaf = node.h.leaf;
      if (node.h.leaf != level_leaf) report(p, "leaves and interior nodes on one level");
      if (node.h.leaf && node.h.left_sibling != previous)
        report(p, "left link %ld, the node on its left is %ld", long(node.h.left_sibling),
               long(previous));
      const auto& entries = node.entries;
      for (size_t i = 0; i < entries.size(); ++i) {
        const uint8_t* k = entries[i].key;
        if (i > 0 && not_above(k, entries[i - 1].key))
          report(p, "entry %zu not above the entry before it", i + 1);
        // last_key holds a leaf's high key, which may lie above its last entry: after a leaf
        // ending in 35 with high key 40, a first key of 40 is reported.
        if (i == 0 && !last_key.empty() && not_above(k, last_key.data()))
          report(p, "first key %s not above the bound of the node on its left", hex(k).c_str());
        if (upper && above(k, upper))
          report(p, "key %s above its parent's separator", hex(k).c_str());
        if (lower && not_above(k, lower))
          report(p, "key %s not above the previous separator", hex(k).c_str());
        if (node.h.leaf) {
          if (above(k, node.high)) report(p, "key %s above the high key", hex(k).c_str());
          if (entries[i].pointer <= 0)
            report(p, "entry %zu leads to position %ld", i + 1, long(entries[i].pointer));
          // The visitor also gets keys that were just reported. k points into node, whose entries
          // are cleared by the next read_node.
          if (visit_) visit_(k, entries[i].pointer);
          ++keys;
        } else {
          next_children.push_back(entries[i].pointer);
          // The separator is copied because node is reused for the next node, while these bounds
          // are needed for the whole level below.
          next_store.emplace_back(k, k + h.key_length);
        }
      }
      // An empty leaf is accepted and still passes its high key on as the bound. An empty interior
      // node has no bound, so last_key keeps the one before it.
      const uint8_t* bound = node.h.leaf       ? node.high
                             : entries.empty() ? nullptr
                                               : entries.back().key;
      if (!node.h.leaf && entries.empty()) report(p, "interior node without entries");
      if (bound) {
        if (upper && above(bound, upper)) report(p, "bound above its parent's separator");
        last_key.assign(bound, bound + h.key_length);
      }
      // A search has nowhere to go from a node without a right neighbour, so its bound must cover
      // the end of the key space.
      if (node.h.right_sibling == 0 && bound && !all_ff(bound))
        report(p, "rightmost node's bound is not all 0xFF");
      previous = p;
      p = node.h.right_sibling;
    }
    if (child < children.size())
      report(0, "level %d: %zu children not reached along the right links", levels,
             children.size() - child);
    // level_leaf is still -1 when the level's first node could not be read; that ends the descent
    // just as a leaf level does.
    last_level = level_leaf != 0;
    if (!last_level) {
      if (next_children.empty()) break;
      children = std::move(next_children);
      bound_store = std::move(next_store);
      bounds.clear();
      // The pointers refer to the keys in bound_store, so they are rebuilt after each move into
      // it.
      for (auto& b : bound_store) bounds.push_back(b.data());
    }
  }
  result_.levels = levels;
  result_.keys = int32_t(keys);
  // After a walk cut short, keys counts just the leaves reached, so this difference may follow
  // from a problem already reported.
  if (keys != h.key_count)
    report(0, "key count %ld, the leaves hold %lld", long(h.key_count), (long long)keys);
  return result_;
}

}  // namespace

// The headers are read again first, so the tree is checked against the root and key count now in
// the file. If that fails, no node is visited and the result holds one problem.
IdxVerifyResult idx_verify_member(FileControl* member, const IdxProblem& problem,
                                  const IdxVisit& visit) {
  if (eng_read_headers(eng_host(member)) != 0) {
    IdxVerifyResult r{};
    r.problems = 1;
    if (problem) problem("headers cannot be read");
    engine_error = 0;
    return r;
  }
  return Verifier(member, problem, visit).run();
}
