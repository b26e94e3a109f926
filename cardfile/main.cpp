// orvane: the card program.
#include "cardfile.h"

int main(int argc, char** argv) { return card_main(argc, argv); }
