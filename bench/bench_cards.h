// Fictional cards for the benchmarks: card i of a run is a pure function of
// i, so both stores get the same cards in the same order without keeping them.
#pragma once

#include <cstdint>

#include "cardfile/cardfile.h"

constexpr int BENCH_RECORD_SIZE = sizeof(CardRecord);
constexpr int BENCH_KEY_SIZE = CARD_KEY_LENGTH;

// A bijective mix of 32 bits: distinct card numbers give distinct keys.
uint32_t bench_mix(uint32_t x);
// Card i: invented names, address and numbers; all text fields blank-filled
// and NUL-terminated as the card program writes them. Cards with different i
// never share a key.
void bench_make_card(uint32_t i, CardRecord* card);
// The 10-byte key of index 1 for a record (last, first, card number).
void bench_card_key(const CardRecord* card, uint8_t key[BENCH_KEY_SIZE]);
// The key of card i without making the whole card.
void bench_key_of(uint32_t i, uint8_t key[BENCH_KEY_SIZE]);
// A key of the same shape drawn at random from seed j: it may or may not be
// the key of a stored card.
void bench_random_key(uint32_t j, uint8_t key[BENCH_KEY_SIZE]);
// Changes a field outside the key, as an update of the card would.
void bench_touch_card(CardRecord* card, uint32_t round);
