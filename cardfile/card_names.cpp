// Finding cards by their names: through the cards of one initial letter in
// all its forms, and Search's order of preference, exact names first.
#include "cardfile.h"
#include "isam.h"

#include <cstring>
#include <string>

namespace {

std::string trimmed(const char* field, std::size_t width) {
  std::size_t len = strnlen(field, width - 1);
  while (len > 0 && field[len - 1] == ' ') --len;
  return std::string(field, len);
}

template <std::size_t N>
std::string name_of(const char (&field)[N]) {
  return trimmed(field, N);
}

template <std::size_t N>
std::string folded_name(const char (&field)[N]) {
  std::string name = name_of(field);
  return card_fold_text(name.c_str(), name.size());
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The card with exactly the typed names: among those whose key begins as
// the target's does. 0 (the card in card_record), ERR_NOT_FOUND or a read's code.
int find_exact(const std::string& first, const std::string& last) {
  card_make_key();  // the names and number 0: before every card with them
  char prefix[CARD_KEY_LENGTH - 2];
  std::memcpy(prefix, card_key, sizeof prefix);
  int result = card_browse_read(CardRead::at_least, card_key);
  while (result == 0) {
    char key[CARD_KEY_LENGTH];
    card_key_of(card_record, key);
    if (std::memcmp(key, prefix, sizeof prefix) != 0) break;
    if (name_of(card_record.first_name) == first && name_of(card_record.last_name) == last)
      return 0;
    result = card_browse_read(CardRead::next, nullptr);
  }
  card_release_failed_read();
  return result == 0 ? ERR_NOT_FOUND : result;
}

}  // namespace

int card_scan_initial(unsigned char initial, const std::function<bool(const CardRecord&)>& match,
                      char key[CARD_KEY_LENGTH]) {
  if (initial == 0) {
    int result = card_browse_read(CardRead::first, nullptr);
    while (result == 0) {
      if (match(card_record)) {
        card_key_of(card_record, key);
        return 0;
      }
      result = card_browse_read(CardRead::next, nullptr);
    }
    card_release_failed_read();
    return result;
  }
  for (int c = 1; c < 256; ++c) {
    if (card_fold(static_cast<unsigned char>(c)) != initial) continue;
    char from[CARD_KEY_LENGTH] = {static_cast<char>(c)};
    int result = card_browse_read(CardRead::at_least, from);
    while (result == 0 && static_cast<unsigned char>(card_record.last_name[0]) == c) {
      if (match(card_record)) {
        card_key_of(card_record, key);
        return 0;
      }
      result = card_browse_read(CardRead::next, nullptr);
    }
    card_release_failed_read();
    if (result != 0 && result != ERR_NOT_FOUND) return result;
  }
  return ERR_NOT_FOUND;
}

int card_find_names() {
  const std::string first = name_of(card_screen.first_name);
  const std::string last = name_of(card_screen.last_name);
  int result = find_exact(first, last);
  if (result != ERR_NOT_FOUND) return result;

  // One pass over the cards of the last name's initial: the first whose
  // names fold to the typed ones ends it; the first whose names begin with
  // them is kept in case none does.
  const std::string wanted_first = folded_name(card_screen.first_name);
  const std::string wanted_last = folded_name(card_screen.last_name);
  bool have_prefix = false;
  char prefix_key[CARD_KEY_LENGTH];
  char key[CARD_KEY_LENGTH];
  result = card_scan_initial(
      wanted_last.empty() ? 0 : static_cast<unsigned char>(wanted_last[0]),
      [&](const CardRecord& card) {
        std::string card_first = folded_name(card.first_name);
        std::string card_last = folded_name(card.last_name);
        if (card_first == wanted_first && card_last == wanted_last) return true;
        if (!have_prefix && starts_with(card_first, wanted_first) &&
            starts_with(card_last, wanted_last)) {
          have_prefix = true;
          card_key_of(card, prefix_key);
        }
        return false;
      },
      key);
  if (result != ERR_NOT_FOUND || !have_prefix) return result;
  result = card_browse_read(CardRead::exact, prefix_key);
  if (result == 0) return 0;
  card_release_failed_read();
  return result;
}
