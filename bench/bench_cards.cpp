// Invented names built from syllables; the first four letters of each name and
// the card number are the three fields of the mixed card number, which is what
// keeps every key unique.
#include "bench_cards.h"

#include <cstdio>
#include <cstring>

namespace {

// The lead tables hold 16 distinct letters each, kVowels and kInner 4 each. name_start picks from
// them by bit fields, so a repeated letter would let two cards share a key.
const char kLastLead[] = "BCDFGHKLMNPRSTVZ";
const char kFirstLead[] = "ABDEGHJKLMNORSTW";
const char kVowels[] = "aeio";
const char kInner[] = "lnrs";
const char kTail[] = "aeiouy";
// Sixteen entries, as the masks & 15 need; the tables of eight below are read with & 7.
const char* const kSyllables[] = {"ba",  "del", "fen", "gor", "hin", "kas", "lum", "mor",
                                  "nev", "pal", "quo", "rin", "sut", "tev", "vor", "wen"};
const char* const kStreets[] = {"Quarry Lane",   "Velm Road",    "Ostrin Way",  "Hollow Rise",
                                "Marrow Street", "Tessel Court", "Brindle Row", "Oakum Drive"};
const char* const kCities[] = {"Vandermoor", "Kellisport", "Ostrava Bay", "Lumen Falls",
                               "Harrowgate", "Pellin",     "Stavecross",  "Norwick"};
const char* const kProvinces[] = {"QV", "LT", "OS", "HR", "MN", "PE", "ST", "NW"};

// Blank-fill to width - 1 and NUL, as every text field of a card holds.
void put(char* field, int width, const char* text) {
  // Longer text is cut at width - 1 and the NUL stays in place, since the copy never reaches the
  // last byte.
  std::memset(field, ' ', width - 1);
  field[width - 1] = '\0';
  int n = static_cast<int>(std::strlen(text));
  std::memcpy(field, text, n < width - 1 ? n : width - 1);
}

// 4-letter start of a name from 8 bits: lead consonant (16), vowel (4), inner
// consonant (4); distinct bits give distinct starts.
void name_start(const char* leads, uint32_t bits, uint32_t noise, char out[5]) {
  // For bits 0x53 and noise 0, kLastLead gives F (3), e (1), n (1) and a: "Fena". The fourth
  // letter comes from noise, so uniqueness must not rest on it.
  out[0] = leads[bits & 15];
  out[1] = kVowels[(bits >> 4) & 3];
  out[2] = kInner[(bits >> 6) & 3];
  out[3] = kTail[noise % 6];
  out[4] = '\0';
}

// A start is followed by one or two syllables, six to ten letters in all, so the four letters that
// go into the key are always those of name_start.
void invent_name(const char* leads, uint32_t bits, uint32_t noise, char* out, int room) {
  char start[5];
  name_start(leads, bits, noise, start);
  std::snprintf(out, room, "%s%s%s", start, kSyllables[(noise >> 4) & 15],
                (noise >> 8) & 1 ? kSyllables[(noise >> 9) & 15] : "");
}

void phone(char* field, uint32_t h) {
  char text[16];
  // Exactly 14 characters, which with the NUL fill the width of 15 passed to put.
  std::snprintf(text, sizeof text, "(%03u)-%03u-%04u", 200 + h % 700, (h >> 10) % 1000,
                (h >> 20) % 10000);
  put(field, 15, text);
}

}  // namespace

uint32_t bench_mix(uint32_t x) {
  // Each step (xor with a shift, multiply by an odd number) is invertible.
  x ^= x >> 16;
  // Unsigned overflow wraps modulo 2^32, where an odd factor has an inverse; an even one would
  // merge inputs and break unique keys.
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

void bench_make_card(uint32_t i, CardRecord* c) {
  // All 32 bits of id end up in the key: the top 8 in the last name, the next 8 in the first name,
  // the low 16 in the card number. h and g only supply noise.
  uint32_t id = bench_mix(i);
  uint32_t h = bench_mix(id ^ 0x5bd1e995U);
  uint32_t g = bench_mix(h + 0x9e3779b9U);
  char text[64];

  c->record_flag = 0;
  invent_name(kLastLead, id >> 24, h, text, sizeof text);
  put(c->last_name, sizeof c->last_name, text);
  invent_name(kFirstLead, (id >> 16) & 0xFF, g, text, sizeof text);
  put(c->first_name, sizeof c->first_name, text);
  c->card_number = static_cast<uint16_t>(id & 0xFFFF);
  // Days stop at 28, so the date exists in every month.
  std::snprintf(text, sizeof text, "%02u/%02u/%02u", 1 + h % 12, 1 + (h >> 4) % 28, (h >> 9) % 100);
  put(c->date_stamp, sizeof c->date_stamp, text);
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", g % 24, (g >> 5) % 60, (g >> 11) % 60);
  put(c->time_stamp, sizeof c->time_stamp, text);
  c->card_type = 'D';
  put(c->list_1, sizeof c->list_1, (h & 1) ? "FRIENDS" : "CLIENTS");
  put(c->list_2, sizeof c->list_2, (g & 2) ? "XMAS" : "");
  std::snprintf(text, sizeof text, "%s & %s", kSyllables[g & 15], kSyllables[(g >> 4) & 15]);
  // Relies on every syllable starting with a lower-case letter: "ba & del" becomes "Ba & del".
  text[0] = static_cast<char>(text[0] - 'a' + 'A');
  put(c->company, sizeof c->company, text);
  std::snprintf(text, sizeof text, "%u %s", 1 + (h >> 3) % 999, kStreets[(h >> 13) & 7]);
  put(c->street_1, sizeof c->street_1, text);
  put(c->street_2, sizeof c->street_2, (g & 8) ? "Unit 4" : "");
  put(c->city, sizeof c->city, kCities[(g >> 16) & 7]);
  put(c->province, sizeof c->province, kProvinces[(g >> 19) & 7]);
  std::snprintf(text, sizeof text, "K%uV%u%c", h % 10, (h >> 7) % 100, 'A' + (g >> 22) % 26);
  put(c->postal_code, sizeof c->postal_code, text);
  phone(c->number_1, h);
  phone(c->number_2, g);
  put(c->notes_1, sizeof c->notes_1, "Met at the spring fair");
  // Left blank here; bench_touch_card writes into it.
  put(c->notes_2, sizeof c->notes_2, "");
  put(c->street_3, sizeof c->street_3, "");
  put(c->email, sizeof c->email, "");
}

void bench_card_key(const CardRecord* c, uint8_t key[BENCH_KEY_SIZE]) {
  std::memcpy(key, c->last_name, 4);
  std::memcpy(key + 4, c->first_name, 4);
  // The number is copied in the machine's byte order, as bench_key_of and bench_random_key do; all
  // three must agree.
  std::memcpy(key + 8, &c->card_number, 2);
}

void bench_key_of(uint32_t i, uint8_t key[BENCH_KEY_SIZE]) {
  // Repeats the derivation of id, h and g in bench_make_card. The fourth letters come from h and
  // g, so both functions must change together or lookups miss.
  uint32_t id = bench_mix(i);
  uint32_t h = bench_mix(id ^ 0x5bd1e995U);
  uint32_t g = bench_mix(h + 0x9e3779b9U);
  char start[5];
  name_start(kLastLead, id >> 24, h, start);
  std::memcpy(key, start, 4);
  name_start(kFirstLead, (id >> 16) & 0xFF, g, start);
  std::memcpy(key + 4, start, 4);
  uint16_t number = static_cast<uint16_t>(id & 0xFFFF);
  std::memcpy(key + 8, &number, 2);
}

void bench_random_key(uint32_t j, uint8_t key[BENCH_KEY_SIZE]) {
  // The mix is bijective, so the only card this key can equal is number j ^ 0xc2b2ae35, and then
  // only if both noise letters agree too.
  uint32_t id = bench_mix(j ^ 0xc2b2ae35U);
  uint32_t noise = bench_mix(id);
  char start[5];
  name_start(kLastLead, id >> 24, noise, start);
  std::memcpy(key, start, 4);
  name_start(kFirstLead, (id >> 16) & 0xFF, noise >> 8, start);
  std::memcpy(key + 4, start, 4);
  uint16_t number = static_cast<uint16_t>(id & 0xFFFF);
  std::memcpy(key + 8, &number, 2);
}

// notes_2 lies outside the key, so a rewrite with the touched card keeps its place in the tree.
void bench_touch_card(CardRecord* c, uint32_t round) {
  char text[40];
  std::snprintf(text, sizeof text, "Called back, round %u", round);
  put(c->notes_2, sizeof c->notes_2, text);
}
