#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "outside/varno/varno_fixture.h"

namespace varno_test {
namespace {

// The audio thread processes while a control thread changes the settings and a
// third reads meters and status: every output sample stays under the threshold
// in force, and the last setting is the one that holds.
TEST(Concurrency, AudioWhileCommandsAndMeters) {
  Api& api = FullApi();
  TempDir dir;
  RunningInstance inst(api, dir.path(), "state.json", 64);
  inst.Json(R"({"set":{"limiter_threshold_db":-6.0206}})");
  std::atomic<bool> stop{false};
  std::atomic<int> chunks{0};
  float worst = 0.0f;
  std::thread audio([&] {
    std::vector<float> in(64, 0.9f), out_l(64), out_r(64);
    const float* ins[2] = {in.data(), in.data()};
    float* outs[2] = {out_l.data(), out_r.data()};
    while (!stop.load() || chunks.load() < 200) {
      api.ProcessAudio_Planar(inst.handle(), ins, outs);
      for (int i = 0; i < 64; ++i) worst = std::max({worst, std::fabs(out_l[i]), out_r[i]});
      chunks.fetch_add(1);
    }
  });
  std::thread reader([&] {
    void* client = api.NewClient(inst.handle());
    while (!stop.load()) {
      int32_t flag = 0;
      char* a = api.ProcessJson(client, R"({"get":{"meters":null,"status":null}})", &flag);
      EXPECT_EQ(std::string(a).find("ERROR"), std::string::npos);
      api.FreeJsonAnswer(a);
    }
    api.DeleteClient(client);
  });
  for (int i = 0; i < 200; ++i) {
    const std::string gain = std::to_string(i % 13);
    EXPECT_EQ(inst.Json(R"({"set":{"input_gain_db":)" + gain + "}}").first.find("ERROR"),
              std::string::npos);
  }
  inst.Json(R"({"set":{"input_gain_db":-12}})");
  stop = true;
  audio.join();
  reader.join();
  EXPECT_LE(worst, 0.5f + 1e-6f);
  EXPECT_EQ(inst.Json(R"({"get":{"input_gain_db":null}})").first,
            R"({"get":{"input_gain_db":-12.0}})");
}

}  // namespace
}  // namespace varno_test
