// The attributes the card program draws in, built from the screen's colours.
#pragma once

#include "screen.h"

constexpr int CARD_ATTR_TEXT =
    color_bg * color_blue + color_brown + color_bright;  // 0x1E labels, lines, messages
constexpr int CARD_ATTR_VALUE =
    color_bg * color_blue + color_white + color_bright;  // 0x1F field values
constexpr int CARD_ATTR_EDIT =
    color_bg * color_white + color_black + color_bright;  // 0x78 field being edited
constexpr int CARD_ATTR_EDIT_NOTES =
    color_bg * color_white + color_black;  // 0x70 notes line being edited
constexpr int CARD_ATTR_WORD =
    color_bg * color_blue + color_cyan + color_bright;  // 0x1B help panel words
constexpr int CARD_ATTR_DIM =
    color_bg * color_blue + color_blue + color_bright;  // 0x19 "n/a" keys, version
constexpr int CARD_ATTR_ALERT =
    color_bg * color_blue + color_red + color_bright;  // 0x1C panel titles, codes

static_assert(CARD_ATTR_TEXT == 0x1E && CARD_ATTR_VALUE == 0x1F && CARD_ATTR_EDIT == 0x78 &&
                  CARD_ATTR_EDIT_NOTES == 0x70 && CARD_ATTR_WORD == 0x1B && CARD_ATTR_DIM == 0x19 &&
                  CARD_ATTR_ALERT == 0x1C,
              "card screen attributes");
