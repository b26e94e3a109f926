// Fuzz target: check on arbitrary bytes in the card data and index files. It
// must report what it finds and never stop the program.
#include <cstdio>
#include <filesystem>
#include <string>

#include "cs_check.h"
#include "fuzz_targets.h"

int fuzz_check(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    size_t data_size = size_t(data[0]) | size_t(data[1]) << 8 | size_t(data[2]) << 16 | size_t(data[3]) << 24;
    if (data_size > size - 4) data_size = size - 4;
    std::string dir = fuzz_work_dir();
    std::filesystem::copy_file(dir + "/ORVANE.DDL.orig", dir + "/ORVANE.DDL",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(dir + "/LOCKS.DAT.orig", dir + "/LOCKS.DAT",
                               std::filesystem::copy_options::overwrite_existing);
    auto put = [&](const char* name, const uint8_t* bytes, size_t n) {
        FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
        if (!f) return;
        if (n) std::fwrite(bytes, 1, n, f);
        std::fclose(f);
    };
    put("CARDS.DAT", data + 4, data_size);
    put("CARDS.IDX", data + 4 + data_size, size - 4 - data_size);
    cs_check({dir});
    return 0;
}
