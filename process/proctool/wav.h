// Audio files for proctool: WAV (PCM 16/24/32-bit or 32-bit float) or raw interleaved
// 32-bit floats, read and written as streams of native floats.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "process/procloader/procloader.h"
#include "tools/base/error.h"

namespace proctool {

struct AudioFormat {
  uint32_t channels = 0;
  uint32_t sample_rate = 0;
};

// Opens a WAV file (recognised by its header) or raw floats; the result serves floats.
class FloatSource : public procloader::ByteSource {
 public:
  static base::Result<std::unique_ptr<FloatSource>> Open(const std::string& path);
  virtual ~FloatSource() = default;
  // The file's format; channels is 0 for a raw file.
  virtual AudioFormat Format() const = 0;
};

// Writes floats as a WAV file of 32-bit floats, or raw floats; Finish completes the header.
class FloatSink : public procloader::ByteSink {
 public:
  static base::Result<std::unique_ptr<FloatSink>> Create(const std::string& path, bool wav,
                                                         AudioFormat format);
  virtual ~FloatSink() = default;
  virtual base::Status Finish() = 0;
};

}  // namespace proctool
