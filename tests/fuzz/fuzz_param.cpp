// Fuzz target: the parameter-file reader, through isam_open and isam_close.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_targets.h"
#include "isam.h"

int fuzz_param(const uint8_t* data, size_t size) {
  // Names stay inside the working directory: no path leads out of it.
  if (std::memchr(data, '/', size) != nullptr) return 0;
  std::string dir = fuzz_work_dir();
  for (const char* f : {"LOCKS.DAT", "CARDS.DAT", "CARDS.IDX"})
    std::filesystem::copy_file(dir + "/" + f + ".orig", dir + "/" + f,
                               std::filesystem::copy_options::overwrite_existing);
  std::string param = dir + "/ORVANE.DDL";
  FILE* f = std::fopen(param.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  if (isam_open(param.c_str()) == 0) isam_close();
  return 0;
}
