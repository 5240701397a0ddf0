// Micro-benchmark of the per-member bookkeeping: reading N directory records from memory through
// the directory cursor, a window at a time into the entry list, as extraction does; and the same
// for N records that name nothing, which the cursor passes over. The time per member should stay
// flat as N grows.
#include <benchmark/benchmark.h>

#include <charconv>
#include <sstream>
#include <vector>

#include "archive_reader.h"
#include "directory_cursor.h"
#include "entry_list.h"

namespace {

// N records named "m<i>", or, with `named` false, N zero records.
std::vector<unsigned char> archive_of(std::int64_t n, bool named = true) {
  std::vector<unsigned char> bytes(16 + 32 * static_cast<std::size_t>(n), 0);
  auto put32 = [&](std::size_t pos, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) bytes[pos + k] = static_cast<unsigned char>(v >> (8 * k));
  };
  put32(12, static_cast<std::uint32_t>(n));
  for (std::int64_t i = 0; named && i < n; ++i) {
    const std::size_t rec = 16 + 32 * static_cast<std::size_t>(i);
    // Name "m<i>": at most 8 bytes for the counts used here.
    bytes[rec] = 'm';
    std::to_chars(reinterpret_cast<char*>(bytes.data() + rec + 1),
                  reinterpret_cast<char*>(bytes.data() + rec + entry_name_size), i);
    put32(rec + 16, static_cast<std::uint32_t>(i));
    put32(rec + 20, 64);
  }
  return bytes;
}

void directory_pass(benchmark::State& state, bool named) {
  const std::vector<unsigned char> bytes = archive_of(state.range(0), named);
  memory_archive archive(bytes);
  std::ostringstream out;
  for (auto _ : state) {
    const directory_info info = read_directory(archive, out);
    entry_list entries(out);
    directory_cursor cursor(archive, info, entries);
    std::int64_t sum = 0;
    while (const std::optional<directory_member> m = cursor.next()) sum += m->node->size;
    benchmark::DoNotOptimize(sum);
    out.str("");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["ns_per_member"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DirectoryAndListPass(benchmark::State& state) { directory_pass(state, true); }
void BM_SilentDirectoryPass(benchmark::State& state) { directory_pass(state, false); }

BENCHMARK(BM_DirectoryAndListPass)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SilentDirectoryPass)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
