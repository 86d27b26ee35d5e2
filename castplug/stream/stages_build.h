// The builds of the stages objects' per-chunk path, one per instruction-set family, each
// compiled from stages_impl.cpp with its own -m flags into its own namespace. Null for a
// frame count the builds do not have; the caller owns the result. Call a build only when
// the processor runs it (IsaBuildRunnable).
#pragma once

#include <cstdint>

#include "castplug/stream/stages.h"

#define KELMOR_STAGES_BUILD(ns)                                                    \
  namespace ns {                                                                   \
  StreamStages* MakeStreamStages(StagesOwner& owner, uint32_t frames, bool fixed); \
  }

namespace castplug {
KELMOR_STAGES_BUILD(isa_sse2)
KELMOR_STAGES_BUILD(isa_sse42)
KELMOR_STAGES_BUILD(isa_avx)
KELMOR_STAGES_BUILD(isa_avx2fma)
KELMOR_STAGES_BUILD(isa_avx512)
}  // namespace castplug

#undef KELMOR_STAGES_BUILD
