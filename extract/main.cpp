// peltro: the extraction tool.
#include "peltro.h"

int main(int argc, char** argv) { return xtr_main(argc, argv); }
