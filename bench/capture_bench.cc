// proc::capture on its own: the fixed cost of one child run, the rate at
// which output is drained, and how long a deadline really takes (target
// 1.3 s ± 0.1 s for a 1-second deadline, SIGTERM-proof children included).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "proc/capture.h"

namespace {

proc::Command sh(const std::string& script) {
  proc::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  return c;
}

void BM_CaptureTrue(benchmark::State& state) {
  proc::Command cmd;
  cmd.program = "/bin/true";
  for (auto _ : state) benchmark::DoNotOptimize(proc::capture(cmd));
}
BENCHMARK(BM_CaptureTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CaptureOutput(benchmark::State& state) {
  const auto bytes = state.range(0);
  const proc::Command cmd =
      sh("head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' a");
  for (auto _ : state) {
    const proc::Outcome o = proc::capture(cmd);
    if (static_cast<std::int64_t>(o.stdout_text.size()) != bytes) state.SkipWithError("short");
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_CaptureOutput)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void deadline_case(benchmark::State& state, const std::string& script) {
  proc::Command cmd = sh(script);
  cmd.deadline = std::chrono::seconds(1);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const proc::Outcome o = proc::capture(cmd);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!o.timed_out) state.SkipWithError("no timeout");
  }
}

void BM_DeadlineSleeping(benchmark::State& state) { deadline_case(state, "sleep 30"); }
BENCHMARK(BM_DeadlineSleeping)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_DeadlineIgnoringTerm(benchmark::State& state) {
  deadline_case(state, "trap '' TERM; sleep 30 & wait");
}
BENCHMARK(BM_DeadlineIgnoringTerm)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
