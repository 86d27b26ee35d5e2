// Types shared by the stand-in SNAP live and file embedder SDKs: result codes,
// event numbers and the listener through which an embedder raises its events.
// The SDK raises events on the thread that calls it (live embedder) or on its
// own worker thread (file embedder); a listener must return quickly.
// Part of both SDK headers (abi/snap_live_sdk.h, abi/snap_file_sdk.h): the SDKs
// implement the embedders, wmbridge implements listeners and calls the embedders.
#pragma once

#include <cstdint>

#define SNAP_API __attribute__((visibility("default")))

// Result codes of every SDK call; 0 is success. The codes start at 100 so that
// they never meet the small codes that a bridge over the SDK may add.
enum AUDIOSDK_Error : int32_t {
  AUDIOSDK_OK = 0,
  AUDIOSDK_ERROR_INVALID_ARGUMENT = 101,
  AUDIOSDK_ERROR_LICENCE = 102,
  AUDIOSDK_ERROR_NOT_INITIALIZED = 103,
  AUDIOSDK_ERROR_ALREADY_INITIALIZED = 104,
  AUDIOSDK_ERROR_BUSY = 105,
  AUDIOSDK_ERROR_FORMAT = 106,
  AUDIOSDK_ERROR_FILE = 107,
  AUDIOSDK_ERROR_NOT_SUPPORTED = 108,
};

namespace KantarMedia {

// Values of the first argument of IEmbedderListener::OnEvent.
enum SnapEvent : intptr_t {
  kSnapEventInitialized = 1,  // value: sample rate; text: the format description
  kSnapEventSegment = 2,      // value: index of the watermark segment; text: channel name
  kSnapEventTimecode = 3,     // value: the new timecode; text: channel name
  kSnapEventProgress = 4,     // value: frames processed so far; text: input file name
  kSnapEventFileDone = 5,     // value: frames processed in all; text: output file or ""
  kSnapEventFinalized = 6,    // value: frames embedded in all; text: channel name
  kSnapEventError = 7,        // value: an AUDIOSDK_Error; text: what failed
};

// Receives an embedder's events. The embedder does not own its listener; the
// listener must outlive the embedder. Return values are the listener's own and
// are not interpreted by the SDK.
class SNAP_API IEmbedderListener {
 public:
  virtual ~IEmbedderListener() = default;
  // A state change or progress of the embedder; `text` lives for the call only.
  virtual intptr_t OnEvent(intptr_t event, intptr_t value, const char* text) = 0;
  // A report: `status` is the report status, `text` the report of `length` bytes
  // (lines "key=value"), valid for the call only.
  virtual intptr_t OnReport(intptr_t status, const char* text, intptr_t length) = 0;
};

}  // namespace KantarMedia
