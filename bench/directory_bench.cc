// Micro-benchmark of the per-member bookkeeping: reading N directory records from memory through
// the directory cursor, a batch at a time into the entry list, as extraction does; and the same
// for N records that name nothing, which the cursor passes over. The time per member should stay
// flat as N grows.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "archive_sources.h"
#include "archive_writer.h"
#include "directory_cursor.h"
#include "entry_list.h"

namespace {

// N records named "m<i>" with offset i and size 64 (no data: only the directory is read), or,
// with `named` false, N zero records.
std::string archive_of(std::int64_t n, bool named) {
  std::vector<test_member> records(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto index = static_cast<std::int32_t>(i);
    if (!named) continue;  // a zero record, as value-initialised
    // Appended rather than "m" + ...: g++ 12 at -O2 warns falsely (-Wrestrict) on the operator.
    records[i].name = std::string("m").append(std::to_string(i));
    records[i].offset = index;
    records[i].size = 64;
  }
  return make_archive(records);
}

void directory_pass(benchmark::State& state, bool named) {
  const std::string bytes = archive_of(state.range(0), named);
  memory_archive archive(byte_span(bytes));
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
