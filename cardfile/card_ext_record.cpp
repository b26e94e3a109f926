// The extended record as bytes and as items: its payload (head and items),
// the check of chunks and cards, and the items' tags.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "card_ext.h"

namespace {

constexpr char MAGIC[4] = {'C', 'X', 'R', '1'};
// The head is magic at 0, length at 4, flags at 8, the replaced card's check at 12, the card at
// 16, then the item count. With 362 bytes in all, the card takes 342 and the count lies at 358; a
// CardRecord of another size stops the build at the assert below.
constexpr size_t HEAD_SIZE = 362;  // through the item count
constexpr size_t CARD_AT = 16;
constexpr size_t COUNT_AT = CARD_AT + sizeof(CardRecord);
static_assert(COUNT_AT + 4 == HEAD_SIZE, "payload head layout");
constexpr uint32_t FLAG_REPLACES = 1;

// Least significant byte first whatever the machine: 362 (0x16A) is written as 6A 01 00 00.
void put_u32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(char((v >> (8 * i)) & 0xFF));
}

// Reads four bytes without a bounds check, so the caller makes sure they are there. The cast keeps
// a byte of 0x80 or more from being sign-extended into the higher ones.
uint32_t get_u32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

struct TagInfo {
  uint8_t tag;
  const char* name;
  // When another program changes one of these fields, card_ext_drop_changed drops the item. With 0
  // the item outlives any change of the card.
  uint32_t fields;  // bits 1 << CF_...
};

constexpr uint32_t bit(int field) { return uint32_t(1) << field; }
// Bound to both names: a change of either the first or the last makes a stored middle name,
// prefix, suffix or full name stale.
constexpr uint32_t NAMES = bit(CF_FIRST) | bit(CF_LAST);

const TagInfo tags[] = {
    {CX_FIRST, "First", bit(CF_FIRST)},
    {CX_LAST, "Last", bit(CF_LAST)},
    {CX_COMPANY, "Company", bit(CF_COMPANY)},
    {CX_STREET, "Street", bit(CF_STREET_1) | bit(CF_STREET_2) | bit(CF_STREET_3)},
    {CX_CITY, "City", bit(CF_CITY)},
    {CX_PROVINCE, "Prov/ST", bit(CF_PROVINCE)},
    {CX_POSTAL, "Code/Zip", bit(CF_POSTAL)},
    {CX_NUMBER_1, "Num 1", bit(CF_NUMBER_1)},
    {CX_NUMBER_2, "Num 2", bit(CF_NUMBER_2)},
    {CX_LISTS, "Lists", bit(CF_LIST_1) | bit(CF_LIST_2)},
    {CX_NOTES, "Notes", bit(CF_NOTES_1) | bit(CF_NOTES_2)},
    {CX_EMAIL, "E-mail", bit(CF_EMAIL)},
    {CX_MIDDLE, "Middle name", NAMES},
    {CX_PREFIX, "Prefix", NAMES},
    {CX_SUFFIX, "Suffix", NAMES},
    {CX_FORMATTED, "Full name", NAMES},
    {CX_DEPARTMENT, "Department", bit(CF_COMPANY)},
    {CX_PO_BOX, "PO box", 0},
    {CX_EXTENDED, "Extended address", 0},
    {CX_COUNTRY, "Country", 0},
    {CX_ADDRESS_KIND, "Address kind", 0},
    {CX_TEL, "Phone", 0},
    {CX_MAIL, "E-mail", 0},
    {CX_ADDRESS, "Address", 0},
    {CX_URL, "URL", 0},
    {CX_BIRTHDAY, "Birthday", 0},
    {CX_ANNIVERSARY, "Anniversary", 0},
    {CX_NICKNAME, "Nickname", 0},
    {CX_TITLE, "Title", 0},
    {CX_ROLE, "Role", 0},
    {CX_UID, "UID", 0},
    {CX_VCARD, "vCard", 0},
};

const TagInfo* tag_info(uint8_t tag) {
  for (const TagInfo& t : tags)
    if (t.tag == tag) return &t;
  return nullptr;
}

// Bytes an item takes in the payload.
size_t item_size(const CardExtItem& item) { return 6 + item.type.size() + item.value.size(); }

// The CRC-32 of zlib and PNG (reflected polynomial 0xEDB88320), a byte at a time.
struct CrcTable {
  uint32_t entry[256];
  // Before C++20 a constexpr constructor has to initialise every member, hence entry().
  constexpr CrcTable() : entry() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entry[n] = c;
    }
  }
};
constexpr CrcTable crc_table;

}  // namespace

// Inverting on the way in and out lets calls be chained: the result for one block, passed as crc
// with the next, gives the CRC of both together. chunk_check joins a chunk's head and payload this
// way.
uint32_t card_ext_crc(const void* bytes, size_t length, uint32_t crc) {
  const uint32_t* table = crc_table.entry;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The first item of the tag, or nullptr. The pointer leads into items, so a later put or remove
// may leave it dangling.
const CardExtItem* card_ext_find(const CardExt& ext, uint8_t tag) {
  for (const CardExtItem& i : ext.items)
    if (i.tag == tag) return &i;
  return nullptr;
}

CardExtItem* card_ext_find(CardExt* ext, uint8_t tag) {
  for (CardExtItem& i : ext->items)
    if (i.tag == tag) return &i;
  return nullptr;
}

// Takes out every item of the tag, since a decoded record may repeat one.
void card_ext_remove(CardExt* ext, uint8_t tag) {
  auto& items = ext->items;
  items.erase(std::remove_if(items.begin(), items.end(),
                             [&](const CardExtItem& i) { return i.tag == tag; }),
              items.end());
}

// An empty value means no item, so it removes the tag, type and all. Otherwise the first item of
// the tag is overwritten in place, or a new one goes at the end.
void card_ext_put(CardExt* ext, uint8_t tag, std::string_view value, std::string_view type) {
  if (value.empty()) {
    card_ext_remove(ext, tag);
    return;
  }
  CardExtItem* item = card_ext_find(ext, tag);
  if (!item) {
    ext->items.emplace_back();
    item = &ext->items.back();
    item->tag = tag;
  }
  item->value.assign(value);
  item->type.assign(type);
}

const char* card_ext_tag_name(uint8_t tag) {
  const TagInfo* t = tag_info(tag);
  return t ? t->name : nullptr;
}

// Built from the card's raw bytes, two hex digits each, so it is 25 characters long: a last name
// starting "Smit" gives "card-536d6974...". It changes with the names, which is why
// card_ext_rewrite stores the UID of the card as it was before the change.
std::string card_ext_key_uid(const CardRecord& card) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&card);
  static const char digits[] = "0123456789abcdef";
  std::string uid = "card-";
  auto put = [&](size_t offset, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      uid.push_back(digits[p[offset + i] >> 4]);
      uid.push_back(digits[p[offset + i] & 15]);
    }
  };
  // The key's bytes: four of the last name, four of the first, the number.
  put(offsetof(CardRecord, last_name), 4);
  put(offsetof(CardRecord, first_name), 4);
  put(offsetof(CardRecord, card_number), 2);
  return uid;
}

uint32_t card_ext_bound_fields(uint8_t tag) {
  const TagInfo* t = tag_info(tag);
  return t ? t->fields : 0;
}

// Returns "" when the record is over the limit, so callers run card_ext_fit_limit first. The card
// goes in byte for byte, because pick later compares it with the stored card by memcmp.
std::string card_ext_encode(const CardRecord& card, const CardExt& ext, bool replaces,
                            uint32_t replaced) {
  size_t total = HEAD_SIZE;
  for (const CardExtItem& i : ext.items) total += item_size(i);
  if (total > CARD_EXT_LIMIT) return "";
  std::string out(MAGIC, sizeof MAGIC);
  out.reserve(total);
  put_u32(&out, uint32_t(total));
  put_u32(&out, replaces ? FLAG_REPLACES : 0);
  // The check of the card being replaced lets pick recognise a change of that card that was not
  // completed.
  put_u32(&out, replaces ? replaced : 0);
  out.append(reinterpret_cast<const char*>(&card), sizeof card);
  put_u32(&out, uint32_t(ext.items.size()));
  for (const CardExtItem& i : ext.items) {
    // A kind is a few words; one longer than a byte can count is cut.
    size_t type_length = std::min<size_t>(i.type.size(), 255);
    out.push_back(char(i.tag));
    out.push_back(char(type_length));
    put_u32(&out, uint32_t(i.value.size()));
    out.append(i.type, 0, type_length);
    out.append(i.value);
  }
  // The first four bytes after the magic say how long it came out.
  uint32_t length = uint32_t(out.size());
  // The total counted each type in full, while a longer one is cut to 255: a type of 300 bytes
  // leaves the payload 45 shorter. Decoding refuses a length that differs from the payload's size.
  for (int k = 0; k < 4; ++k) out[size_t(4 + k)] = char((length >> (8 * k)) & 0xFF);
  return out;
}

// Needs only the first 362 bytes, so read_head can call it on the first chunk and work out from
// *length how many chunks belong to the record.
bool card_ext_decode_head(std::string_view start, CardExtHead* head, size_t* length) {
  if (start.size() < HEAD_SIZE || std::memcmp(start.data(), MAGIC, sizeof MAGIC) != 0) return false;
  const char* p = start.data();
  *length = get_u32(p + 4);
  if (*length < HEAD_SIZE) return false;
  uint32_t flags = get_u32(p + 8);
  head->replaces = (flags & FLAG_REPLACES) != 0;
  head->replaced = get_u32(p + 12);
  std::memcpy(&head->card, p + CARD_AT, sizeof head->card);
  return true;
}

// On false, ext may still hold the items read before the fault, so it counts only when the result
// is true.
bool card_ext_decode(std::string_view payload, CardExtHead* head, CardExt* ext) {
  ext->items.clear();
  size_t length = 0;
  if (!card_ext_decode_head(payload, head, &length) || length != payload.size()) return false;
  const char* p = payload.data();
  uint32_t count = get_u32(p + COUNT_AT);
  size_t at = HEAD_SIZE;
  for (uint32_t n = 0; n < count; ++n) {
    // at never passes payload.size(), so the subtraction cannot wrap. A count too large for the
    // bytes ends here.
    if (payload.size() - at < 6) return false;
    CardExtItem item;
    item.tag = static_cast<uint8_t>(p[at]);
    size_t type_length = static_cast<unsigned char>(p[at + 1]);
    size_t value_length = get_u32(p + at + 2);
    at += 6;
    // Each length is compared with what remains instead of being added to at, where a large sum
    // could overflow.
    if (payload.size() - at < type_length || payload.size() - at - type_length < value_length)
      return false;
    item.type.assign(p + at, type_length);
    item.value.assign(p + at + type_length, value_length);
    at += type_length + value_length;
    ext->items.push_back(std::move(item));
  }
  // Bytes left after the last item also make the record unreadable.
  return at == payload.size();
}

// Drops whole items, the largest first, and never shortens a value. The names are appended to
// dropped, which is not cleared here.
void card_ext_fit_limit(CardExt* ext, std::vector<std::string>* dropped) {
  size_t total = HEAD_SIZE;
  for (const CardExtItem& i : ext->items) total += item_size(i);
  while (total > CARD_EXT_LIMIT && !ext->items.empty()) {
    auto largest = std::max_element(
        ext->items.begin(), ext->items.end(),
        [](const CardExtItem& a, const CardExtItem& b) { return item_size(a) < item_size(b); });
    std::string name;
    if (largest->tag == CX_VCARD) {
      // Named by its property: "NOTE;X=1:text" gives "NOTE". Without either sign the whole value
      // is the name.
      name = largest->value.substr(0, largest->value.find_first_of(";:"));
    } else {
      const char* n = card_ext_tag_name(largest->tag);
      name = n ? n : "item " + std::to_string(largest->tag);
    }
    dropped->push_back(name);
    // The size is taken off before the erase, which ends the iterator's validity.
    total -= item_size(*largest);
    ext->items.erase(largest);
  }
}
