// Fuzz target: import of arbitrary bytes as a CSV file. Every card handed on
// must be one the card file can hold.
#include <cstdlib>
#include <string>

#include "cs_transfer.h"
#include "fuzz_targets.h"

namespace {

int check_card(CardRecord* card) {
  const char* bytes = reinterpret_cast<const char*>(card);
  if (card->record_flag != 0 || card->card_type != 'D') std::abort();
  // Every text ends in its NUL, and holds no control character before it.
  for (size_t i = 2; i < sizeof *card; ++i)
    if (i != 42 && i != 43 && i != 62 && bytes[i] != '\0' &&
        static_cast<unsigned char>(bytes[i]) < 0x20)
      std::abort();
  if (card->last_name[19] != '\0' || card->notes_2[39] != '\0' || card->email[40] != '\0')
    std::abort();
  return 0;
}

}  // namespace

int fuzz_import(const uint8_t* data, size_t size) {
  long added = 0, refused = 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  cs_import_text("fuzz.csv", text, check_card, &added, &refused);
  return 0;
}
