// Building an instance's parameter description: validation of the base description and of
// six sub-plug-in descriptions against the built-in schema, and their merge into the base
// description through the merge interface (the six default configurations).
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "castplug/subplug/varsmuxer/instance_vars.h"
#include "castplug/subplug/varsschema/base_vars.h"
#include "castplug/subplug/varsschema/validate.h"

using namespace castplug;

namespace {

std::string ReadFile(const char* name) {
  std::ifstream in(std::string(VARS_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<HostedPluginVars> SixConfigurations() {
  const std::string kantar = ReadFile("subplug_kantar.xml");
  const std::string ipsos = ReadFile("subplug_ipsos.xml");
  std::vector<HostedPluginVars> out;
  for (int i = 1; i <= 6; ++i) {
    const std::string n = std::to_string(i <= 3 ? i : i - 3);
    out.push_back({(i <= 3 ? "kantar" : "ipsos") + n,
                   {{"WorkOnly", ""}, {"TitleSuffix", " #" + n}},
                   16,
                   i <= 3 ? kantar : ipsos,
                   2,
                   2,
                   false});
  }
  return out;
}

void BM_ValidateBase(benchmark::State& state) {
  std::string error;
  for (auto _ : state) benchmark::DoNotOptimize(ValidateVarsXml(BaseVarsXml(), error));
}
BENCHMARK(BM_ValidateBase)->Unit(benchmark::kMillisecond);

void BM_ValidateSixSubPlugins(benchmark::State& state) {
  const auto plugins = SixConfigurations();
  std::string error;
  for (auto _ : state) {
    for (const auto& p : plugins) benchmark::DoNotOptimize(ValidateVarsXml(p.vars_xml, error));
  }
}
BENCHMARK(BM_ValidateSixSubPlugins)->Unit(benchmark::kMillisecond);

void BM_MergeSixSubPlugins(benchmark::State& state) {
  const auto plugins = SixConfigurations();
  for (auto _ : state) {
    InstanceVars out;
    MergePluginVars(BaseVarsXml(), plugins, out);
    benchmark::DoNotOptimize(out.description);
  }
}
BENCHMARK(BM_MergeSixSubPlugins)->Unit(benchmark::kMillisecond);

// The validation of the whole merged description, the largest document castplug builds.
void BM_ValidateMerged(benchmark::State& state) {
  InstanceVars out;
  MergePluginVars(BaseVarsXml(), SixConfigurations(), out);
  std::string error;
  for (auto _ : state) benchmark::DoNotOptimize(ValidateVarsXml(out.description, error));
}
BENCHMARK(BM_ValidateMerged)->Unit(benchmark::kMillisecond);

// A description just under the element bound: the longest a validation can take.
void BM_ValidateAtElementBound(benchmark::State& state) {
  std::string text = "<process title='x'><statusbar>";
  for (size_t i = 0; i + 10 < kMaxVarsXmlElements; ++i) text += "<led var='a'/>";
  text += "</statusbar></process>";
  std::string error;
  for (auto _ : state) benchmark::DoNotOptimize(ValidateVarsXml(text, error));
}
BENCHMARK(BM_ValidateAtElementBound)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
