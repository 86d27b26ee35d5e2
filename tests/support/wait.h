// Waiting in a test for what another thread or process brings about: the condition is
// polled, never a fixed sleep, and the limit only ends a test that would otherwise hang.
#pragma once

#include <chrono>
#include <thread>

namespace testkit {

// Calls `done` every `step` until it holds; false when it still does not hold after `limit`
// (it is asked once more at the end).
template <typename Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace testkit
