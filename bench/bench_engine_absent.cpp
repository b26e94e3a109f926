// Stand-in while the engine's record operations are not built: the benchmarks
// then measure SQLite alone.
#include "bench_store.h"

const BenchStore* const bench_engine_store = nullptr;

void bench_engine_configure(const char*, int) {}
