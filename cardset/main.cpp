// cardset: the shell tool that makes and inspects card file sets.
#include "cardset.h"

int main(int argc, char** argv) { return cs_main(argc, argv); }
