// The builds of the stereo processing, one per instruction-set family, each compiled from
// stereo_helper_impl.cpp into its own namespace.
#pragma once

#include <memory>

#include "castplug/stream/stereo_helper.h"

namespace castplug {
namespace isa_sse2 {
std::unique_ptr<StereoBufferHelper> MakeStereoBufferHelper();
}
}  // namespace castplug
