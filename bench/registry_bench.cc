// Registry costs per command: building the catalogue, loading a fleet file
// of N lanes over it, and resolving the last of those lanes (the worst case
// of the first-match scan). Run with --benchmark_counters_tabular=true.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "builtin.h"
#include "registry.h"

namespace {

std::string lanes_file(int lanes) {
  std::string text = "{\"lanes\": [\n";
  for (int i = 0; i < lanes; ++i) {
    const std::string n = std::to_string(i);
    text += (i ? ",\n" : "");
    text += "  {\"name\": \"lane-" + n + "\", \"model\": \"glm-5.2\", \"route\": "
            "\"modelstudio-token-plan\", \"harness\": \"qwen-code\", \"aliases\": [\"alias-" + n +
            "\"], \"character\": \"generated lane number " + n + " for the benchmark\"}";
  }
  return text + "\n]}\n";
}

// A registry file in /tmp, removed when the benchmark ends.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char pattern[] = "/tmp/registry-bench-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd >= 0) {
      path_ = pattern;
      const ssize_t written = ::write(fd, content.data(), content.size());
      (void)written;
      ::close(fd);
    }
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_Catalogue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(registry::load(std::nullopt));
}
BENCHMARK(BM_Catalogue)->Unit(benchmark::kMicrosecond);

void BM_LoadFile(benchmark::State& state) {
  const TempFile file(lanes_file(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(registry::load(file.path()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LoadFile)->RangeMultiplier(10)->Range(10, 10000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

void BM_ParseOnly(benchmark::State& state) {
  const std::string text = lanes_file(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(registry::parse_registry(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseOnly)->RangeMultiplier(10)->Range(10, 10000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

void BM_ResolveLastLane(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  const TempFile file(lanes_file(lanes));
  const registry::Registry loaded = registry::load(file.path());
  const std::string last = " ALIAS-" + std::to_string(lanes - 1) + " ";
  for (auto _ : state) benchmark::DoNotOptimize(loaded.resolve(last, {}));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ResolveLastLane)->RangeMultiplier(10)->Range(10, 10000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

void BM_LoadAndResolve1000(benchmark::State& state) {
  const TempFile file(lanes_file(1000));
  for (auto _ : state) {
    const registry::Registry r = registry::load(file.path());
    benchmark::DoNotOptimize(r.resolve("lane-999", {}));
  }
}
BENCHMARK(BM_LoadAndResolve1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
