// The main() of a benchmark binary that prints a comparison after Google Benchmark's own table:
// the reporter keeps every run's figures as it prints them, and its Summary() puts them side by
// side (ours against the baseline) once all have run.
#pragma once

#include <benchmark/benchmark.h>

namespace vb::bench {

// Whether a summary should take its figures from this run: the median when repetitions were
// aggregated, otherwise the single run itself; never a run that failed.
inline bool SummaryRun(const benchmark::BenchmarkReporter::Run& r) {
  using Run = benchmark::BenchmarkReporter::Run;
  if (r.error_occurred) return false;
  return r.run_type == Run::RT_Iteration ||
         (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median");
}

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
