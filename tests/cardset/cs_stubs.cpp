// The two message helpers of the cardset program, for tests that call its
// commands in-process without its main().
#include <cstdio>

#include "cardset.h"

int cs_fail(const std::string& message) {
    std::fprintf(stderr, "cardset: %s\n", message.c_str());
    return CS_FAILED;
}

int cs_usage_error(const char* command) {
    std::fprintf(stderr, "usage: cardset %s ...\n", command);
    return CS_USAGE;
}
