// A console reporter that keeps each benchmark's time and counters, so that a benchmark
// program can print the ratios of its runs side by side after the table.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace benchratio {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      Kept& kept = kept_[run.benchmark_name()];
      kept.time = run.GetAdjustedCPUTime();
      for (const auto& [name, counter] : run.counters) kept.counters[name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "<label>: <ratio> (...)" of a counter of the two runs, or of their CPU time
  // (which time on a shared machine spent in other processes does not inflate) when
  // `counter` is empty; nothing unless both ran.
  void PrintRatio(const char* label, const std::string& a, const std::string& b,
                  const std::string& counter = "") const {
    const double x = Value(a, counter);
    const double y = Value(b, counter);
    if (x < 0 || y <= 0) return;
    std::printf("%s: %.3f (%s %s / %s %s)\n", label, x / y, a.c_str(),
                counter.empty() ? "cpu time" : counter.c_str(), b.c_str(),
                counter.empty() ? "cpu time" : counter.c_str());
  }

 private:
  struct Kept {
    double time = -1;
    std::map<std::string, double> counters;
  };

  double Value(const std::string& name, const std::string& counter) const {
    auto it = kept_.find(name);
    if (it == kept_.end()) return -1;
    if (counter.empty()) return it->second.time;
    auto c = it->second.counters.find(counter);
    return c == it->second.counters.end() ? -1 : c->second;
  }

  std::map<std::string, Kept> kept_;
};

// Runs the benchmarks chosen on the command line with `reporter`, then `ratios(reporter)`.
template <typename Ratios>
int RunWithRatios(int argc, char** argv, Ratios&& ratios) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ratios(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchratio
