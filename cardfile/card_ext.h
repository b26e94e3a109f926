// The extended card: everything of a contact that the card's fixed fields
// cannot hold exactly, kept beside the card in a data file and an index of
// the set's own, and changed with the card as one.
//
// Storage. CARDX.DAT (file 3, 1024-byte records) holds each extended record
// as chunks; CARDX.IDX (file 4) keys them by the card's own key, a
// generation and a sequence number. Both are plain engine files declared in
// ORVANE.DDL, so a program that knows only the card opens them with the rest
// of the set and leaves them alone; CARDS.DAT, CARDS.IDX and LOCKS.DAT are
// not touched.
//
//   Chunk record (CARDX.DAT)
//   OFFSET SIZE FIELD       DESCRIPTION
//        0    2 flag        0 (a first byte 0xFF marks a deleted record)
//        2   10 card key    the key of the card in the card index
//       12    2 generation  big-endian, so that keys sort by it
//       14    2 sequence    big-endian; 0 is the head, 0xFFFF the mark
//       16    2 length      payload bytes in this chunk, at most 1000
//       18    2 reserved    0
//       20    4 check       CRC-32 of bytes 0 to 19 and the payload
//       24 1000 payload
//
//   The record's payload, cut into chunks in sequence order
//   OFFSET SIZE FIELD       DESCRIPTION
//        0    4 magic       "CXR1"
//        4    4 length      bytes of the whole payload
//        8    4 flags       bit 0: `replaced` is set
//       12    4 replaced    CRC-32 of the card this record was written to replace
//       16  342 card        the card as it was written with this record
//      358    4 count       items that follow, each: tag (1 byte), type
//                           length (1), value length (4), type, value
//
// What ties a record to its card. A record belongs to the card whose key it
// carries, and only while that card's names are the ones the record was
// written with: a program that knows only the card may delete a card and add
// another under the same key, or rewrite its names in place. The card as
// written is kept in the record, so every fixed field is checked on its own:
// a field that no longer holds what was written was changed by such a program
// and its own value wins; what the record holds for that field is dropped.
//
// One change, under the card's lock. A change writes a new generation of the
// record first (every chunk, the head last, each flushed by the engine),
// takes the marks off the key's other generations, changes the card (the
// commit), marks the new generation (a chunk of no payload) and removes the
// others, the oldest first. A delete takes the marks off, removes the card,
// then the generations. A rewrite that moves the card to another key does
// the same on both keys.
//
// Which generation a card picks, among those of its key: the newest written
// with exactly this card; else the newest marked one with the card's names
// that was not written to replace exactly this card (another program changed
// the card since); else none. A generation written to replace this very card
// means a change that went past this copy of it, or one not made: the card
// is read again to tell. Whatever a kill cuts off leaves the old pair or the
// new pair picked, and at most generations no card picks, which check
// reports and rebuild removes, keeping their contacts in a RECOVERED-….vcf
// file. Only a marked generation can stand in for a card another program
// changed, and only while that card lives: what a cut-off or refused change
// left under a key is never taken for the key's card.
//
// Readers take no locks on chunks: a generation is complete only with its
// head, every chunk carries its own check, and a record a writer removed or
// replaced under a reader is seen as such and read again from the card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "card_record.h"

// ---- Files --------------------------------------------------------------------
constexpr int16_t CARD_EXT_DATA_FILE = 3;
constexpr int16_t CARD_EXT_INDEX = 4;
constexpr int CARD_EXT_RECORD = 1024;               // record length of CARDX.DAT
constexpr int CARD_EXT_CHUNK_HEAD = 24;             // chunk bytes before the payload
constexpr int CARD_EXT_KEY_LENGTH = 14;             // card key, generation, sequence
constexpr size_t CARD_EXT_LIMIT = size_t(1) << 20;  // payload bytes of one card's record
constexpr const char* CARD_EXT_DATA_NAME = "CARDX.DAT";
constexpr const char* CARD_EXT_INDEX_NAME = "CARDX.IDX";
// The parameter-file groups that declare the two files.
extern const char* const CARD_EXT_PARAM_LINES;

// Whether the open set has the two files, laid out as above.
bool card_ext_ready();

// ---- Text: code page 437 <-> UTF-8 ----------------------------------------------
// Decodes one UTF-8 sequence at in[*i] and moves past it; -1 when it is
// malformed, overlong, a surrogate or beyond U+10FFFF.
long utf8_next(std::string_view in, size_t* i);
// The code page 437 byte of a character a card can hold, or -1.
int cp437_from_code_point(char32_t u);
// Converts UTF-8 text to code page 437 bytes. 0, or -1 with *why saying what
// is wrong (invalid UTF-8, a character the code page lacks, a control character).
int text_utf8_to_cp437(std::string_view in, std::string* out, std::string* why);
// The same, with characters the code page lacks transliterated by iconv when
// transliterate is set (*changed then says whether any was); a character
// that has no transliteration is still refused.
int text_to_cp437(std::string_view in, bool transliterate, std::string* out, bool* changed,
                  std::string* why);
void text_cp437_to_utf8(std::string_view in, std::string* out);
// Lower-case ASCII with accents and other marks transliterated away, for
// matching names as people type them.
std::string text_fold(std::string_view utf8);

// A note of any length as the two notes lines: its first line, and the rest
// joined; a first line longer than a notes line wraps at a blank into the second.
void notes_split(std::string_view note, std::string* line_1, std::string* line_2);
// Text in the named character set converted to UTF-8 by iconv; false when
// the set is unknown or the text is not in it.
bool text_charset_to_utf8(const std::string& charset, std::string_view in, std::string* out);

// ---- What a record holds ---------------------------------------------------------
// Each item is one value of the contact, UTF-8. The tags from CX_FIRST to
// CX_EMAIL hold a card field's value in full where the card holds it
// otherwise (cut, transliterated, a number outside the picture); the card's
// own fields stay what other programs read.
enum CardExtTag : uint8_t {
  CX_NONE = 0,
  // The value of a card field (or fields) in full.
  CX_FIRST = 1,
  CX_LAST,
  CX_COMPANY,
  CX_STREET,  // street_1 to street_3, its lines separated by line ends
  CX_CITY,
  CX_PROVINCE,
  CX_POSTAL,
  CX_NUMBER_1,  // type: its kind, where not "work"
  CX_NUMBER_2,  // type: its kind, where not "home"
  CX_LISTS,     // list_1 and list_2: the categories, separated by commas
  CX_NOTES,     // notes_1 and notes_2
  CX_EMAIL,     // type: its kind
  CX_LAST_FIELD = CX_EMAIL,
  // The contact's own name and address beyond the card's fields.
  CX_MIDDLE = 20,   // additional names
  CX_PREFIX,        // honorific prefix
  CX_SUFFIX,        // honorific suffix
  CX_FORMATTED,     // the formatted name, where it is not the first and last name
  CX_DEPARTMENT,    // the organisation's units after the company
  CX_PO_BOX,        // of the card's address
  CX_EXTENDED,      // extended address (suite, building) of the card's address
  CX_COUNTRY,       // of the card's address
  CX_ADDRESS_KIND,  // the kind of the card's address
  // More of the contact.
  CX_TEL = 40,  // another number; type: its kind
  CX_MAIL,      // another e-mail address; type: its kind
  CX_ADDRESS,   // another address: PO box;extended;street;city;region;code;country
  CX_URL,       // type: its kind
  CX_BIRTHDAY,
  CX_ANNIVERSARY,
  CX_NICKNAME,
  CX_TITLE,
  CX_ROLE,
  CX_UID,         // the UID the contact came with, or was given here
  CX_VCARD = 60,  // any other property, as one vCard 4.0 content line
};

struct CardExtItem {
  uint8_t tag = CX_NONE;
  std::string type;   // kinds, lower case, separated by commas ("work", "home,fax")
  std::string value;  // UTF-8
};

struct CardExt {
  std::vector<CardExtItem> items;
  // Which stored record the items came from, so that a change can tell
  // whether another user changed the record since it was read.
  bool stored = false;
  uint16_t generation = 0;
  // A stored record was found for the card but cannot be read whole; the
  // card's own fields are all there is (check names the damage).
  bool damaged = false;
};

// The first item with the tag, or null.
const CardExtItem* card_ext_find(const CardExt& ext, uint8_t tag);
CardExtItem* card_ext_find(CardExt* ext, uint8_t tag);
// Replaces the first item with the tag (or adds it); an empty value removes it.
void card_ext_put(CardExt* ext, uint8_t tag, std::string_view value, std::string_view type = "");
void card_ext_remove(CardExt* ext, uint8_t tag);
// What the tag is called where people read it ("Nickname", "Phone"); for
// CX_VCARD the property's name. Null for a tag this version does not know.
const char* card_ext_tag_name(uint8_t tag);
// The card fields (bits 1 << CF_...) whose value the tag holds in full; 0 for
// a tag that stands for no field of the card.
uint32_t card_ext_bound_fields(uint8_t tag);

// ---- The contact's values: the card's fields and the record together -------------
// The value of a field group (CX_FIRST to CX_EMAIL) as the card alone gives it,
// UTF-8: street lines and the two notes lines joined by line ends (blank lines
// at the end left out), the two lists by a comma, a number that holds only
// its picture's literals as "".
std::string card_ext_card_value(const CardRecord& card, uint8_t tag);
void card_ext_card_value_to(const CardRecord& card, uint8_t tag, std::string* out);
// The contact's value of a field group: the record's in full where it holds
// one, else the card's.
std::string card_ext_value(const CardRecord& card, const CardExt& ext, uint8_t tag);
// The same without a copy: the record's item, or the card's value made in
// *scratch (valid while both are).
std::string_view card_ext_value_view(const CardRecord& card, const CardExt& ext, uint8_t tag,
                                     std::string* scratch);
// The kind of the two numbers and the e-mail address: the record's, else
// "work", "home" and "".
std::string card_ext_kind(const CardExt& ext, uint8_t tag);
// How set_value stored a value in the card's fields (bits).
constexpr int CARD_EXT_EXACT = 0;
constexpr int CARD_EXT_CUT = 1;       // the card holds it cut
constexpr int CARD_EXT_LEFT_OUT = 2;  // the field cannot hold it at all and stays blank
constexpr int CARD_EXT_CHANGED = 4;   // letters the code page lacks, or the case, changed
// Stores a field group's value (UTF-8) as the card program's forms would
// leave it in the card: a number of 10 digits (11 with a leading 1, or +1
// and 10) in the picture "(ddd)-ddd-dddd", any other number not at all
// (the field in its blank form), every text cut to its field, letters the
// code page lacks transliterated. Where the card then holds otherwise than
// value and kind say, both go into *ext in full; else the group's item is
// removed. The CARD_EXT_ bits.
int card_ext_set_value(CardRecord* card, CardExt* ext, uint8_t tag, std::string_view value,
                       std::string_view kind = "");
// Drops the items that stand for a field in which the card now differs from
// the card then (the record was read with then): a field edited, or changed
// by another program, holds its own value.
void card_ext_drop_changed(const CardRecord& now, const CardRecord& then, CardExt* ext);
// Whether the record holds a part of the group's value longer than its
// field: the card holds it cut.
bool card_ext_is_cut(const CardExt& ext, uint8_t tag);
// What one card field stands for where the record holds it otherwise than
// the card (a value in full, a number the picture cannot hold): true with
// that part of its group's value in *text (UTF-8); false when the card's
// own bytes are the value.
bool card_ext_field_text(const CardRecord& card, const CardExt& ext, int field, std::string* text);
// UTF-8 into the code page for a card's field or the screen: letters the
// page lacks transliterated, "?" where none is known, control characters
// as blanks. *changed tells whether anything was not kept as it is.
std::string card_ext_to_cp437(std::string_view utf8, bool* changed);

// ---- Records as bytes ----------------------------------------------------------
// The record's payload for a card: head and items. Empty when it is over
// CARD_EXT_LIMIT.
std::string card_ext_encode(const CardRecord& card, const CardExt& ext, bool replaces,
                            uint32_t replaced);
// The parts of a payload; false when it is not one.
struct CardExtHead {
  CardRecord card{};
  bool replaces = false;
  uint32_t replaced = 0;
};
bool card_ext_decode(std::string_view payload, CardExtHead* head, CardExt* ext);
// The head alone, from the payload's first bytes (its first chunk); false
// when they are not a head. *length: the whole payload's, as the head says.
bool card_ext_decode_head(std::string_view start, CardExtHead* head, size_t* length);
uint32_t card_ext_crc(const void* bytes, size_t length, uint32_t crc = 0);

// Drops items, the largest first, until the record fits CARD_EXT_LIMIT;
// each dropped item's tag name goes to *dropped.
void card_ext_fit_limit(CardExt* ext, std::vector<std::string>* dropped);

// The UID of a card that has none stored: made from its key, so that it
// stays the same from one export to the next.
std::string card_ext_key_uid(const CardRecord& card);

// ---- Reading ----------------------------------------------------------------------
// The extended record of the card just read into *card (every lock is
// released first; none is held after):
// *card stays the caller's buffer (the engine keeps its address) and is read
// again by its key when a change of another program went past it meanwhile;
// the fields it holds no longer as written are dropped from *ext. 0 (an
// empty *ext when the card has none); ERR_NOT_FOUND when the card was deleted
// meanwhile; an engine code when a read fails. With no extended files in the
// set, 0 and nothing. On 0, isam_error and isam_error_file are as before.
int card_ext_read(CardRecord* card, CardExt* ext);

// ---- Changes ------------------------------------------------------------------------
// Each is one locked step of its own (ISAM_LOCK_ON_CHECKED, every lock released
// after, isam_error and isam_error_file kept); ERR_LOCK_DATA when another
// program holds the card. Where the set has no extended files they change the
// card alone. A failure after the card changed is reported all the same (the
// change stands; what it left, check names and rebuild repairs).
//
// Adds the card with its record; ERR_DUPLICATE_KEY when another card has
// its key (callers try the next card number, as Add does). 0 or the code.
int card_ext_add(CardRecord* card, const CardExt& ext);
// Replaces the stored card `shown` (as read, with shown_ext as read with it)
// by *card with ext; a new key moves the card and its record. Refused with
// ERR_RECORD_CHANGED when the card or its record is no longer as read (the
// card deleted too), as the engine refuses a rewrite. *card is then the
// current record.
int card_ext_rewrite(const CardRecord& shown, const CardExt& shown_ext, CardRecord* card,
                     const CardExt& ext);
// Deletes the stored card `shown` and its record; refused as rewrite is.
int card_ext_delete(const CardRecord& shown, const CardExt& shown_ext);

// ---- Every stored record, for check, rebuild and dump ----------------------------------
enum class CardExtState {
  current,     // the record its card picks
  unmarked,    // the record its card picks, without its mark: a change cut off
               // after the card changed
  left_over,   // a generation no card picks beside one it does, or one of an
               // unfinished change: left by a change that a kill cut off
  incomplete,  // chunks without their head, or a head whose chunks are missing
               // at the end: a write or a removal cut off
  orphan,      // no card has its key
  renamed,     // the card of its key no longer has the names it was written with
  damaged,     // a chunk fails its check, or the record cannot be decoded
};
struct CardExtStored {
  char key[CARD_KEY_LENGTH];
  uint16_t generation;
  CardExtState state;
  long chunks;
  size_t bytes;           // payload bytes found
  bool has_head = false;  // head below is the record's
  bool decoded = false;   // and so are the items
  CardExtHead head{};
  CardExt ext;
  std::string problem;  // for damaged and incomplete: what is wrong
  long beyond = 0;      // chunks past its end that a killed writer left
};
// Reads every chunk of the extended data file in key order and the card of
// each key, and gives each generation found to visit. 0 or the engine's code.
int card_ext_survey(const std::function<void(const CardExtStored&)>& visit);
// Removes every chunk of one generation (the set held alone, or the card's
// lock held). 0 or the engine's code.
int card_ext_remove_generation(const char key[CARD_KEY_LENGTH], uint16_t generation);
// Removes the chunks past the end of a generation (CardExtStored::beyond).
int card_ext_remove_beyond(const char key[CARD_KEY_LENGTH], uint16_t generation);
// Puts back the mark of the generation its card picks (state unmarked).
int card_ext_restore_mark(const char key[CARD_KEY_LENGTH], uint16_t generation);
// Looks again at one key as a reader does: its generations as survey gives
// them (for check, which reports only what stays wrong).
int card_ext_survey_key(const char key[CARD_KEY_LENGTH],
                        const std::function<void(const CardExtStored&)>& visit);
// "generation G of card KEY" as check and dump name a record.
std::string card_ext_name(const char key[CARD_KEY_LENGTH], uint16_t generation);
// Words for a state, as check and dump write them.
const char* card_ext_state_text(CardExtState state);
