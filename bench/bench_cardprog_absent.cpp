// Stand-in while the card program's in-process logic is not built.
#include <cstdio>

#include "bench_cardprog.h"

void bench_card_program(const std::string&, const std::string&, long) {
    std::printf("\nCard program: not built yet, no figures.\n");
}
