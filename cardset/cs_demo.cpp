// The demonstration cards of `cardset init --demo`: made-up people at
// made-up addresses, added through the record operations.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "card_record.h"
#include "cardset.h"
#include "isam.h"

namespace {

const char* const last_names[] = {"Quillby",   "Brasswick",  "Ostermere", "Vellacott",
                                  "Pembrook",  "Tarrowby",   "Ashcombe",  "Kettlewell",
                                  "Dunmarrow", "Fenwhistle", "Gorsedale", "Larkspur"};
const char* const first_names[] = {"Ada",   "Bram", "Celia", "Dmitri", "Elsa", "Farid",
                                   "Greta", "Hugo", "Ines",  "Jonas",  "Kira", "Lev"};
const char* const companies[] = {"Bellwether Supply", "Copperline Ltd",   "Northgate Mills",
                                 "Tin Kettle Cafe",   "Amberfield Press", "Harbourlight Co"};
const char* const streets[] = {"Lantern Row", "Quarry Lane", "Mill Street", "Heron Court",
                               "Orchard Way", "Beacon Road", "Foundry Hill"};
struct Place {
  const char* city;
  const char* province;
  const char* postal;
};
const Place places[] = {{"Millbrook Falls", "ON", "K7A2B4"},
                        {"Port Ardent", "NS", "B3X1C9"},
                        {"Cedar Hollow", "BC", "V2N4P7"},
                        {"Eastmere", "MB", "R3T0A2"},
                        {"Lake Varrow", "AB", "T6K3L5"}};
const char* const lists[] = {"CLIENT", "SUPPLIER", "FRIEND", "PRESS"};
const char* const notes[] = {"Prefers calls in the morning.",   "Send the spring catalogue.",
                             "Met at the harbour fair.",        "Invoice quarterly.",
                             "Ask about the second warehouse.", ""};

// Text blank-filled to width - 1 and a NUL in the last byte.
template <size_t N>
void put(char (&field)[N], const char* text) {
  std::memset(field, ' ', N - 1);
  field[N - 1] = '\0';
  size_t n = std::strlen(text);
  std::memcpy(field, text, n < N - 1 ? n : N - 1);
}

void phone(char (&field)[15], int a, int b) {
  char text[24];
  std::snprintf(text, sizeof text, "(555)-%03d-%04d", (a % 1000 + 1000) % 1000,
                (b % 10000 + 10000) % 10000);
  put(field, text);
}

void make_card(int i, CardRecord* card) {
  std::memset(card, 0, sizeof *card);
  card->record_flag = 0;
  put(card->last_name, last_names[i % 12]);
  put(card->first_name, first_names[(i + i / 12) % 12]);
  card->card_number = uint16_t(1001 + i);
  char text[16];
  std::snprintf(text, sizeof text, "%02d/%02d/26", 1 + i % 12, 1 + (i * 7) % 28);
  put(card->date_stamp, text);
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", 8 + i % 10, (i * 13) % 60, (i * 29) % 60);
  put(card->time_stamp, text);
  card->card_type = 'D';
  put(card->list_1, lists[i % 4]);
  put(card->list_2, i % 3 == 0 ? lists[(i / 3) % 4] : "");
  put(card->company, i % 5 == 4 ? "" : companies[i % 6]);
  std::snprintf(text, sizeof text, "%d ", 3 + (i * 17) % 190);
  char street[32];
  std::snprintf(street, sizeof street, "%s%s", text, streets[i % 7]);
  put(card->street_1, street);
  put(card->street_2, i % 4 == 1 ? "Suite 200" : "");
  put(card->street_3, "");
  const Place& place = places[i % 5];
  put(card->city, place.city);
  put(card->province, place.province);
  put(card->postal_code, place.postal);
  phone(card->number_1, 10 + i, 1000 + i * 37);
  if (i % 2 == 0)
    phone(card->number_2, 20 + i, 2000 + i * 53);
  else
    put(card->number_2, "(   )-   -    ");
  put(card->notes_1, notes[i % 6]);
  put(card->notes_2, "");
  // Most cards have an address, all at a domain reserved for examples.
  char email[48] = "";
  if (i % 4 != 3) {
    std::snprintf(email, sizeof email, "%s.%s@example.org", first_names[(i + i / 12) % 12],
                  last_names[i % 12]);
    for (char* c = email; *c; ++c) *c = char(std::tolower(static_cast<unsigned char>(*c)));
  }
  put(card->email, email);
}

}  // namespace

int cs_add_demo_cards() {
  static_assert(sizeof(CardRecord) == 342, "the card record is 342 bytes");
  CardRecord card;
  for (int i = 0; i < CS_DEMO_CARDS; ++i) {
    make_card(i, &card);
    if (isam_add_record(CARD_DATA_FILE, &card) != 0) return isam_error;
  }
  return 0;
}
