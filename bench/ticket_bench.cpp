// Micro-benchmarks of the record reader and the wrap, on tickets in memory.
#include <benchmark/benchmark.h>

#include <string>

#include "ldesc.h"
#include "memory_io.h"
#include "ticket.h"

namespace brimtal {
namespace {

// About 1 MiB of typical ticket lines, CR LF ended.
std::string typical_ticket() {
  std::string ticket = "Area NASA\r\nDesc NASA Astronomy Picture of the Day\r\n";
  while (ticket.size() < (1 << 20)) {
    ticket += "Path 2:5020/1042 1578730636 Sat Jan 11 08:17:16 2020 UTC htick/lnx 1.9.0\r\n";
    ticket += "Seenby 2:5020/1042\r\n";
  }
  return ticket;
}

// The scan: records read, nothing written.
void BM_ScanRecords(benchmark::State& state) {
  const std::string ticket = typical_ticket();
  for (auto _ : state) {
    testing::StringInput in(ticket, 1 << 16);
    RecordReader reader(in);
    Record record;
    std::size_t records = 0;
    while (reader.next(&record, nullptr)) ++records;
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ticket.size()));
}
BENCHMARK(BM_ScanRecords);

// The rewrite: every record read and written again.
void BM_CopyRecords(benchmark::State& state) {
  const std::string ticket = typical_ticket();
  testing::NullOutput out;
  for (auto _ : state) {
    testing::StringInput in(ticket, 1 << 16);
    RecordReader reader(in);
    LineWriter writer(out);
    Record record;
    while (reader.next(&record, &writer)) {
    }
    std::string err;
    benchmark::DoNotOptimize(writer.flush(&err));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ticket.size()));
}
BENCHMARK(BM_CopyRecords);

// The wrap of a description of the longest length kept.
void BM_WrapDescription(benchmark::State& state) {
  std::string description = " ";
  while (description.size() < k_rest_limit) description += "graphics library ";
  description.resize(k_rest_limit);
  for (auto _ : state) benchmark::DoNotOptimize(ldesc_lines(description, false));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * description.size()));
}
BENCHMARK(BM_WrapDescription);

}  // namespace
}  // namespace brimtal

BENCHMARK_MAIN();
