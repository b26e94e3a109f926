// Fuzz target: check on arbitrary bytes in the card data and index files. It
// must report what it finds and never stop the program.
#include "cs_check.h"
#include "fuzz_targets.h"

int fuzz_check(const uint8_t* data, size_t size) {
  if (!fuzz_put_card_files(data, size)) return 0;
  cs_check({fuzz_work_dir()});
  return 0;
}
