// One password record made and one checked: the stall that a registration or a login costs
// the single event loop.

#include "password_hash.h"

#include <benchmark/benchmark.h>

namespace {

void hashRecord(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(zarvel::passwords::hashPassword(QByteArrayLiteral("plumtree")));
    }
}

void verifyRecord(benchmark::State& state) {
    const QByteArray record = *zarvel::passwords::hashPassword(QByteArrayLiteral("plumtree"));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            zarvel::passwords::verifyPassword(record, QByteArrayLiteral("plumtree")));
    }
}

} // namespace

BENCHMARK(hashRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(verifyRecord)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
