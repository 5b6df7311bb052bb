// Per-chunk costs of transfer bookkeeping. A chunk is up to 64 KiB, so at
// 100 MB/s about 1600 chunks a second each record one speed sample and one
// state-file progress entry: both must stay small and independent of how
// far the transfer has come.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "FileTransfer/TransferDynamicData.h"
#include "FileTransfer/TransferIndex.h"
#include "FileTransfer/TransferMeasure.h"
#include "main/SVService.h"

namespace {

std::string MakeFolder() {
  char name[] = "/tmp/persist-bench-XXXXXX";
  if (mkdtemp(name) == nullptr) return "/tmp";
  std::filesystem::create_directory(std::string(name) + "/Uploads");
  std::filesystem::create_directory(std::string(name) + "/Downloads");
  SMSetAppDataDataDir(name);
  return name;
}

void BM_SpeedSample(benchmark::State& state) {
  CTransferMeasure<CSimpleStrategy> measure;
  measure.ResetAt(0);
  unsigned int tick = 0;
  for (auto _ : state) {
    tick += 7;
    measure.AddMeasureAt(tick, 65536);
    benchmark::DoNotOptimize(measure.GetSpeed());
  }
}
BENCHMARK(BM_SpeedSample);

// Progress of one file recorded chunk after chunk; the argument is the file
// number, so a late file of a large package costs the same as the first.
void BM_StateFileProgress(benchmark::State& state) {
  const std::string folder = MakeFolder();
  {
    CTransferDynamicData data(folder + "/Downloads/bench.ddt", 65536);
    const unsigned int file = static_cast<unsigned int>(state.range(0));
    unsigned long long done = 0;
    for (auto _ : state) {
      done += 65536;
      data.progress(file, done);
    }
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_StateFileProgress)->Arg(1)->Arg(1000);

// Adding a transfer rewrites the index of its kind whole; the argument is
// the number of transfers already stored.
void BM_IndexAdd(benchmark::State& state) {
  const std::string folder = MakeFolder();
  {
    CTransferIndex index;
    sti::arrayx<unsigned char, 16> guid;
    for (long i = 0; i < state.range(0); ++i) index.AddDownload(guid);
    for (auto _ : state) {
      const unsigned long id = index.AddDownload(guid);
      state.PauseTiming();
      index.DeleteDownload(id);
      state.ResumeTiming();
    }
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_IndexAdd)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
