// Micro-benchmarks of the record reader and the wrap, on tickets in memory.
#include <benchmark/benchmark.h>

#include <string>

#include "ldesc.h"
#include "memory_io.h"
#include "ticket.h"

namespace brimtal {
namespace {

// About 1 MiB of ticket lines, CR LF ended: long ones (Path lines of about
// 80 bytes) or short ones (Seenby lines of 35 bytes), as large tickets have.
std::string ticket_of(bool short_lines) {
  std::string ticket = "Area NASA\r\nDesc NASA Astronomy Picture of the Day\r\n";
  while (ticket.size() < (1 << 20)) {
    ticket += short_lines
                  ? "Seenby 2:5020/1 2:5020/2 2:5020/3\r\n"
                  : "Path 2:5020/1042 1578730636 Sat Jan 11 08:17:16 2020 UTC htick/lnx 1.9.0\r\n";
  }
  return ticket;
}

// The scan: the records the run looks at, nothing written.
void BM_Scan(benchmark::State& state) {
  const std::string ticket = ticket_of(state.range(0) == 0);
  for (auto _ : state) {
    testing::StringInput in(ticket, 1 << 16);
    RecordReader reader(in);
    Record record;
    std::size_t records = 0;
    while (reader.next_known(&record, nullptr)) ++records;
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ticket.size()));
  state.SetLabel(state.range(0) == 0 ? "short lines" : "long lines");
}
BENCHMARK(BM_Scan)->Arg(0)->Arg(1);

// The rewrite: every line read and written again.
void BM_Copy(benchmark::State& state) {
  const std::string ticket = ticket_of(state.range(0) == 0);
  testing::NullOutput out;
  for (auto _ : state) {
    testing::StringInput in(ticket, 1 << 16);
    RecordReader reader(in);
    LineWriter writer(out);
    Record record;
    while (reader.next_known(&record, &writer)) {
    }
    std::string err;
    benchmark::DoNotOptimize(writer.flush(&err));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ticket.size()));
  state.SetLabel(state.range(0) == 0 ? "short lines" : "long lines");
}
BENCHMARK(BM_Copy)->Arg(0)->Arg(1);

// The wrap of a description as long as ten lines hold.
void BM_WrapDescription(benchmark::State& state) {
  std::string description = " ";
  while (description.size() < 451) description += "graphics library ";
  for (auto _ : state) benchmark::DoNotOptimize(ldesc_lines(description));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * description.size()));
}
BENCHMARK(BM_WrapDescription);

}  // namespace
}  // namespace brimtal

BENCHMARK_MAIN();
