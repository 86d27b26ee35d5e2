// Instances and the two routing tables: edits go into the inactive table, the
// flip makes it active between two buffer switches.
#include <algorithm>
#include <chrono>
#include <thread>

#include "qor/asioengine/engine_internal.h"

namespace asioengine {

namespace {

RoutingTable& Inactive(CDriver* d) {
  return d->routing[1 - d->activeRouting.load()];
}
RoutingTable& Active(CDriver* d) {
  return d->routing[d->activeRouting.load()];
}

// A negative v becomes a huge unsigned number (-1 gives 4294967295), so one compare rejects both
// ends of the range.
bool Below(int32_t v, size_t n) {
  return static_cast<uint32_t>(v) < n;
}

}  // namespace

void ResetFifos(CDriver* d) {
  const size_t B = static_cast<size_t>(d->bufferSize);
  const size_t C = d->framesPerChunk;
  // When C does not divide B, whole chunks fall short of the buffer, so the outputs start one
  // chunk ahead. With B 256 and C 160 the first switch completes one chunk, and 160 plus the 160
  // of padding covers 256.
  const size_t pad = C != 0 && B % C != 0 ? C : 0;
  for (auto& f : d->inputFifos) f.Clear();
  for (auto& f : d->outputFifos) f.Fill(pad);
}

// Publishes the other table. The switch picks it up at its start (and resets the
// FIFOs then); the flip waits only for a switch that may still read the table
// it retires, so the audio path never waits for a flip.
void FlipRouting(CDriver* d) {
  std::lock_guard lock(d->routingLock);
  // The index changes before the sequence is read. In the other order a switch could start in
  // between, take the old table and go unnoticed.
  d->activeRouting.fetch_xor(1, std::memory_order_seq_cst);
  const uint64_t seq = d->switchSeq.load(std::memory_order_seq_cst);
  // An odd sequence means a switch is under way. Any change of it ends the wait below, since a
  // later switch already reads the new index.
  if ((seq & 1) == 0) return;
  for (int k = 0; d->switchSeq.load(std::memory_order_seq_cst) == seq; ++k) {
    if (k < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

}  // namespace asioengine

using namespace asioengine;

extern "C" {

void AddInstance(CDriver* d, void* instance) {
  const int32_t b = static_cast<int32_t>(d->instances.size());
  // Two passes, each ending in a flip, give both tables the same new row and leave the active
  // index where it was.
  for (int k = 0; k < 2; ++k) {
    RoutingTable& t = Inactive(d);
    t.inputRouting.emplace_back();
    for (int32_t c = 0; c < d->instanceOutputChannels; ++c) {
      t.instanceOutputUsed.push_back(false);
      t.channelOutputs.emplace_back();
    }
    auto& in = t.inputRouting.back();
    for (int32_t i = 0; i < d->instanceInputChannels; ++i) {
      // Wiring starts out consecutive: with 2 input channels, instance 1 gets inputs 2 and 3. With
      // only 3 inputs its second channel gets -1, unrouted.
      const int32_t input = b * d->instanceInputChannels + i;
      in.push_back(input < d->inputCount ? input : -1);
    }
    for (int32_t c = 0; c < d->instanceOutputChannels; ++c) {
      const int32_t j = b * d->instanceOutputChannels + c;
      if (j < d->outputCount) t.outputRouting[j] = j;
    }
    FlipRouting(d);
  }
  // Comes last, so that the size the bounds checks use counts an instance only once both tables
  // have its row.
  d->instances.push_back(instance);
}

// The getters read the active table under the flip's lock, so that they may run on
// another thread than the routing edits: a flip never retires the table a getter is
// reading (the next edit would write it).
int32_t GetInputRouting(CDriver* d, int32_t instance, int32_t channel) {
  if (!Below(instance, d->instances.size()) ||
      !Below(channel, static_cast<size_t>(d->instanceInputChannels)))
    return -1;
  std::lock_guard lock(d->routingLock);
  return Active(d).inputRouting[instance][channel];
}

int32_t GetOutputRouting(CDriver* d, int32_t output) {
  if (!Below(output, static_cast<size_t>(d->outputCount))) return -1;
  std::lock_guard lock(d->routingLock);
  return Active(d).outputRouting[output];
}

// A negative input passes the check and disconnects the channel. The edit takes effect with
// UpdateRouting.
int32_t ChangeInput(CDriver* d, int32_t instance, int32_t channel, int32_t input) {
  if (!Below(instance, d->instances.size()) ||
      !Below(channel, static_cast<size_t>(d->instanceInputChannels)) || input >= d->inputCount)
    return ASE_InvalidParameter;
  Inactive(d).inputRouting[instance][channel] = input;
  return 0;
}

int32_t ChangeOutput(CDriver* d, int32_t output, int32_t instance, int32_t channel) {
  if (instance >= static_cast<int32_t>(d->instances.size()) ||
      !Below(channel, static_cast<size_t>(d->instanceOutputChannels)) ||
      !Below(output, static_cast<size_t>(d->outputCount)))
    return ASE_InvalidParameter;
  // Instance and channel share one number: instance 1, channel 1 of 2 gives 3. A negative instance
  // gives a negative number for every valid channel, which UpdateRouting treats as silent.
  Inactive(d).outputRouting[output] = instance * d->instanceOutputChannels + channel;
  return 0;
}

// Derives the lists from the edited routing, then publishes the table. Nothing is copied across:
// the table that becomes inactive keeps its earlier routing, and the next edits start from that.
void UpdateRouting(CDriver* d) {
  RoutingTable& t = Inactive(d);
  const size_t instances = d->instances.size();
  const int32_t inputs = d->inputCount;
  auto routed = [&](int32_t v) { return v >= 0 && v < inputs; };

  std::fill(t.inputUsed.begin(), t.inputUsed.end(), false);
  for (const auto& channels : t.inputRouting) {
    for (int32_t v : channels) {
      if (routed(v)) t.inputUsed[v] = true;
    }
  }
  const size_t slots = static_cast<size_t>(d->instanceOutputChannels) * instances;
  std::fill(t.instanceOutputUsed.begin(),
            t.instanceOutputUsed.begin() + std::min(slots, t.instanceOutputUsed.size()), false);
  for (int32_t v : t.outputRouting) {
    if (v >= 0 && static_cast<size_t>(v) < t.instanceOutputUsed.size())
      t.instanceOutputUsed[v] = true;
  }
  t.usedInputs.clear();
  for (int32_t c = 0; c < inputs; ++c) {
    if (t.inputUsed[c]) t.usedInputs.push_back(c);
  }
  t.inputInstances.resize(inputs);
  for (auto& l : t.inputInstances) l.clear();
  t.instanceInputCount.assign(instances, 0);
  for (size_t i = 0; i < instances; ++i) {
    for (int32_t v : t.inputRouting[i]) {
      if (!routed(v)) continue;
      // An instance appears once per channel that reads the input: if both channels of instance 0
      // read input 3, the list for 3 is {0, 0} and the instance's count is 2.
      t.inputInstances[v].push_back(static_cast<int32_t>(i));
      ++t.instanceInputCount[i];
    }
  }
  for (auto& l : t.channelOutputs) l.clear();
  for (int32_t o = 0; o < d->outputCount; ++o) {
    const int32_t v = t.outputRouting[o];
    if (v >= 0 && static_cast<size_t>(v) < t.channelOutputs.size())
      t.channelOutputs[v].push_back(o);
  }
  t.silentOutputs.clear();
  for (int32_t o = 0; o < d->outputCount; ++o) {
    const int32_t v = t.outputRouting[o];
    // This test also guards the division below: v under slots implies at least one output channel.
    // An output is silent too when its instance has no routed input.
    if (v < 0 || static_cast<size_t>(v) >= slots) {
      t.silentOutputs.push_back(o);
      continue;
    }
    const size_t instance = static_cast<size_t>(v / d->instanceOutputChannels);
    if (t.instanceInputCount[instance] == 0) t.silentOutputs.push_back(o);
  }
  t.jobInstances.clear();
  t.ownedInputs.assign(instances, {});
  for (size_t i = 0; i < instances; ++i) {
    if (t.instanceInputCount[i] > 0) t.jobInstances.push_back(static_cast<int32_t>(i));
  }
  // An input shared by several instances gets one owner, the lowest index that reads it. The list
  // has a first entry because usedInputs holds only routed inputs.
  for (int32_t c : t.usedInputs) t.ownedInputs[t.inputInstances[c][0]].push_back(c);
  // Atomics can be neither copied nor moved, so a new vector replaces the old one instead of a
  // resize.
  t.instanceReady = std::vector<std::atomic<int32_t>>(instances);
  t.inputConsumers = std::vector<std::atomic<int32_t>>(static_cast<size_t>(inputs));
  FlipRouting(d);
}

}  // extern "C"
