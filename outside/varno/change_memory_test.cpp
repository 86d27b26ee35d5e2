// The "change" poll keeps one snapshot per client; its memory must not grow with the
// number of polls, whatever the poll rate. Measured on the snapshot's own allocator.
#include <gtest/gtest.h>

#include "outside/varno/commands.h"

namespace varno {
namespace {

// Meters that move at every poll, as live meters do.
rapidjson::Value MovingMeters(const void*, JsonAlloc& alloc) {
  static double level = -60;
  level = level >= 0 ? -60 : level + 0.5;
  rapidjson::Value in(rapidjson::kObjectType);
  rapidjson::Value pk(rapidjson::kArrayType);
  pk.PushBack(level, alloc).PushBack(level - 1, alloc);
  in.AddMember("pk", pk, alloc);
  rapidjson::Value out(rapidjson::kObjectType);
  out.AddMember("in", in, alloc);
  return out;
}

TEST(ChangePoll, SnapshotMemoryStaysFlat) {
  State state;
  rapidjson::Document snapshot;
  CommandContext context{state, &MovingMeters, nullptr, {}, &snapshot};
  const std::string poll =
      R"({"change":{"processorname":null,"meters":null,"settings":{"general":null}}})";
  auto run = [&](int n) {
    for (int i = 0; i < n; ++i) {
      bool changed = false;
      const std::string answer = RunCommand(context, poll, changed);
      ASSERT_EQ(answer.find("ERROR"), std::string::npos) << answer;
    }
  };
  run(100);
  const size_t after_100 = snapshot.GetAllocator().Size();
  run(10000);
  const size_t after_10100 = snapshot.GetAllocator().Size();
  EXPECT_GT(after_100, 0u);
  EXPECT_LE(after_10100, after_100) << "grew by " << (after_10100 - after_100) << " bytes";
  EXPECT_TRUE(snapshot.IsObject());
  EXPECT_TRUE(snapshot.HasMember("meters"));
}

}  // namespace
}  // namespace varno
