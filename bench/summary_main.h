// The main() of a benchmark binary that prints a comparison after Google Benchmark's own table:
// the reporter keeps every run's figures as it prints them, and its Summary() puts them side by
// side (ours against the baseline) once all have run.
#pragma once

#include <benchmark/benchmark.h>

namespace vb::bench {

// Reporter: a benchmark::ConsoleReporter with a `void Summary()`.
template <class Reporter>
int RunWithSummary(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  rep.Summary();
  benchmark::Shutdown();
  return 0;
}

}  // namespace vb::bench
