// The builds of the stereo processing, one per instruction-set family, each compiled from
// stereo_helper_impl.cpp with its own -m flags into its own namespace. The caller owns the
// result. Call a build only when the processor runs it (IsaBuildRunnable).
#pragma once

#include "castplug/stream/stereo_helper.h"

namespace castplug {
namespace isa_sse2 {
StereoBufferHelper* MakeStereoBufferHelper();
}
namespace isa_sse42 {
StereoBufferHelper* MakeStereoBufferHelper();
}
namespace isa_avx {
StereoBufferHelper* MakeStereoBufferHelper();
}
namespace isa_avx2fma {
StereoBufferHelper* MakeStereoBufferHelper();
}
namespace isa_avx512 {
StereoBufferHelper* MakeStereoBufferHelper();
}
}  // namespace castplug
