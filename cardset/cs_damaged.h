// The reads of `cardset export`: the export tool's reads, which on a card
// whose record cannot be read either stop, naming the card, or step over it
// and list it (--skip-damaged).
#pragma once

#include <string>
#include <vector>

#include "card_ext.h"
#include "card_record.h"

struct CsDamaged {
  bool skip = false;                 // step over damaged cards
  std::vector<std::string> skipped;  // each card stepped over, described
  std::string stopped_at;            // the damaged card the export stopped at
};
extern CsDamaged cs_damaged;

// As xtr_read_first and xtr_read_next (0 or isam_error), with every lock
// released afterwards and isam_error kept.
int cs_read_first_card(CardRecord* card);
int cs_read_next_card(CardRecord* card);
// The extended record of the card just read into *card (the export's own
// buffer; read again when a change went past it). 0; ERR_NOT_FOUND when the
// card was deleted meanwhile (the export passes over it); an engine code. A
// record that cannot be read whole leaves *ext empty and is listed in
// cs_damaged.skipped: the card goes out with its own fields.
int cs_read_card_ext(CardRecord* card, CardExt* ext);
