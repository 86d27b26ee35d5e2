/*
 * Loads and saves JSON documents through the entry streams that a preset provider opens. A load
 * parses the text into a document of its own and swaps it into the caller's only on success; a
 * failed read is repeated after growing pauses if its error may pass. A save writes a temporary
 * entry, closes it and renames it over the real name, so the old text stays until the new one is
 * whole. Both leave their result in `last_error_`, and the retry decision rests on that field.
 */
#include <rapidjson/error/en.h>
#include <rapidjson/ostreamwrapper.h>
#include <rapidjson/prettywriter.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "castplug/core/preset_provider.h"
#include "castplug/host/log_bridge.h"
#include "tools/json/member.h"

namespace castplug {
namespace {

bool PathExists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

// Set once during static initialisation, so a later change of the environment shows in
// DetectInContainer() but not in InContainer().
const bool g_in_container = DetectInContainer();

// The text of `in`, but no more than some bytes past `limit`: a text longer than `limit`
// is too long, and the rest of it is never read.
std::string ReadAtMost(std::istream& in, size_t limit) {
  std::string text;
  char chunk[16384];
  // With `<=` a text of exactly `limit` bytes gets one more read, which tells it from a longer
  // one. The result exceeds the limit by one chunk, 16384 bytes, at most.
  while (text.size() <= limit) {
    in.read(chunk, sizeof chunk);
    text.append(chunk, static_cast<size_t>(in.gcount()));
    if (!in) break;
  }
  return text;
}

// The code chosen here decides about retries outside a container: LoadJsonDocument gives up at
// once on -10, repeats -11 and -13 up to four times, and tries -12 once more.
int32_t ParseErrorToLastError(rapidjson::ParseErrorCode code) {
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
      return -11;
    case rapidjson::kParseErrorDocumentRootNotSingular:
    case rapidjson::kParseErrorStringInvalidEncoding:
    case rapidjson::kParseErrorNumberTooBig:
      return -10;
    case rapidjson::kParseErrorValueInvalid:
    case rapidjson::kParseErrorObjectMissName:
    case rapidjson::kParseErrorObjectMissColon:
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
    case rapidjson::kParseErrorStringEscapeInvalid:
    case rapidjson::kParseErrorStringMissQuotationMark:
    case rapidjson::kParseErrorNumberMissFraction:
    case rapidjson::kParseErrorNumberMissExponent:
      return -13;
    case rapidjson::kParseErrorTermination:
    case rapidjson::kParseErrorUnspecificSyntaxError:
      return -12;
    default:
      return -10;
  }
}

}  // namespace

bool DetectInContainer() {
  if (std::getenv("KUBERNETES_SERVICE_HOST") != nullptr) return true;
  return PathExists("/.dockerenv") || PathExists("/run/.containerenv");
}

bool InContainer() {
  return g_in_container;
}

bool CPreset_Provider::ReadJsonDocument(JsonDocument& document, const std::filesystem::path& name) {
  SetLastError(0);
  std::unique_ptr<std::istream> in = OpenRead(name);
  if (!in) {
    if (last_error_ == 0) last_error_ = 2;
    return false;
  }
  if (in->peek() == std::char_traits<char>::eof()) {
    last_error_ = -11;
    return false;
  }
  // Cleared so that an errno left by an earlier call is not taken for the cause of a failed read;
  // 5 (EIO) is used when the stream leaves none.
  errno = 0;
  const std::string text = ReadAtMost(*in, kMaxStoredJsonBytes);
  if (in->bad()) {
    last_error_ = errno != 0 ? errno : 5;
    return false;
  }
  if (text.size() > kMaxStoredJsonBytes) {
    last_error_ = EFBIG;
    CP_LOG(2, "Loading %s: the stored document is larger than %d bytes, not read",
           Where(name).string(), kMaxStoredJsonBytes);
    return false;
  }
  JsonDocument parsed;
  const JsonParseOutcome outcome = JsonParseBounded(text, parsed);
  if (outcome.ok()) {
    // Readers that take the first of two equal names and readers that take the last would
    // read two different documents: neither is trusted.
    if (const auto duplicate = jsonutil::DuplicateMember(parsed, true)) {
      last_error_ = -10;
      last_error_text_ = "JSON document with a duplicate member \"" + *duplicate + "\"";
      return false;
    }
    document.Swap(parsed);
    return true;
  }
  const rapidjson::ParseErrorCode code = outcome.result.Code();
  last_error_ = ParseErrorToLastError(code);
  // Text of nothing but spaces passes the peek above and gets its -11 here, from the parser; like
  // the empty entry it has no parse message.
  if (last_error_ != -11) {
    last_error_text_ = "JSON Parsing error " + std::to_string(static_cast<int>(code)) + ":" +
                       outcome.Text() + " @offset=" + std::to_string(outcome.result.Offset());
    if (last_error_ == -13) last_error_text_ += " [truncated?]";
  }
  return false;
}

bool CPreset_Provider::LoadJsonDocument(JsonDocument& document, const std::filesystem::path& name,
                                        bool in_container) {
  if (ReadJsonDocument(document, name)) return true;
  int retries = 1;
  bool retry_all = false;
  if (in_container) {
    retries = 4;
    retry_all = true;
  } else {
    // Outside a container these errors get the full four retries: a text that is empty or does not
    // parse, and on Linux EINTR, EAGAIN, EBUSY and EPIPE.
    switch (last_error_) {
      case -13:
      case -11:
      case 4:
      case 11:
      case 16:
      case 32:
        retries = 4;
        retry_all = true;
        break;
      default:
        break;
    }
  }
  int delay_ms = 5;
  // Four retries make five reads in all, with pauses of 5, 10, 20 and 40 ms: up to 75 ms in which
  // the calling thread sleeps. The error is tested anew on each pass, since a retry can fail
  // differently from the read before it.
  for (int attempt = 1;; ++attempt) {
    if (last_error_ == -10 || last_error_ == EFBIG) return false;
    if (!retry_all && (last_error_ == 1 || last_error_ == 2 || last_error_ == 13)) return false;
    // A document that is not there (yet) is the normal first start: its retries are
    // detail; any other failure is worth a warning.
    CP_LOG(last_error_ == ENOENT ? 6 : 3, "Loading %s: failed to read file (%s), retrying in %d ms",
           name.string(), ErrorText(), delay_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (ReadJsonDocument(document, name)) return true;
    if (attempt == retries) return false;
    delay_ms *= 2;
  }
}

bool CPreset_Provider::SaveJsonDocument(const JsonValue& value, const std::filesystem::path& name) {
  SetLastError(0);
  if (IsReadOnly()) {
    last_error_ = 30;
    return false;
  }
  if (name.empty()) {
    last_error_ = 22;
    return false;
  }
  const std::filesystem::path temporary = TemporaryName(name);
  // A temporary entry of its own: another writer's half-written text is never renamed.
  std::unique_ptr<std::ostream> out = OpenWrite(temporary, kOpenNew);
  if (!out) {
    if (last_error_ == 0) last_error_ = 2;
    CP_LOG(2, "Failed to save %s: %s", Where(temporary).string(), std::strerror(last_error_));
    return false;
  }
  rapidjson::OStreamWrapper wrapper(*out);
  rapidjson::PrettyWriter<rapidjson::OStreamWrapper> writer(wrapper);
  writer.SetIndent(' ', 4);
  writer.SetMaxDecimalPlaces(kJsonMaxDecimalPlaces);
  if (!value.Accept(writer)) {
    CP_LOG(2, "Failed to save %s", Where(temporary).string());
    out.reset();
    DiscardTemporary(temporary, 5);
    return false;
  }
  out->flush();
  // Taken before the reset, which destroys the stream. The reset can still set `last_error_`, and
  // the test after it works because that field was cleared on entry.
  const bool failed = out->fail() || out->bad();
  // Completes the write; a stream or commit that failed has recorded its cause.
  out.reset();
  if (failed || last_error_ != 0) {
    DiscardTemporary(temporary, last_error_ != 0 ? last_error_ : 5);
    return false;
  }
  if (!Rename(temporary, name)) {
    DiscardTemporary(temporary, last_error_);
    return false;
  }
  return true;
}

// `error` is a copy, made before Remove can put its own result into `last_error_`, so the caller
// learns why the save failed and not how the cleanup went.
void CPreset_Provider::DiscardTemporary(const std::filesystem::path& temporary, int32_t error) {
  if (RemovesFailedTemporary()) Remove(temporary);
  last_error_ = error;
}

}  // namespace castplug
