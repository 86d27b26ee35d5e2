/*
 * Converts enumeration numbers to display names, and texts back to numbers, for JSON settings and
 * status records. A value's number is nothing more than its row position in a constant table, so
 * row order carries the meaning. Member and list writers pass through EnumTo or EnumListTo, which
 * hand the work to EnumToValue; the member reader goes through EnumValueFromJSON to EnumFromName,
 * which tries exact texts before it falls back to a prefix. The per-enumeration functions near the
 * end bind one table to these generic functions. The tables are constant, so conversions share no
 * mutable state.
 */
#include "castplug/settings/enums.h"

#include "castplug/settings/binders.h"
#include "tools/base/strings.h"
#include "tools/plog/log.h"

namespace castplug {

namespace {

// Rows count from 0, so "heaacv2_16" is 3. Inserting or reordering rows changes the meaning of
// numbers used elsewhere; appending a row keeps the existing ones.
constexpr EnumEntry kAdaptive[] = {
    {"off", "Off", nullptr},
    {"heaac_16", "He-AAC 16", nullptr},
    {"heaac_24", "He-AAC 24", nullptr},
    {"heaacv2_16", "He-AAC v2 16", nullptr},
    {"heaacv2_24", "He-AAC v2 24", nullptr},
};
// The texts are compared as characters and never as quantities: "48kHz" begins with the identifier
// "48k" and gives 9, while "48000" and "44.1k" match no row.
constexpr EnumEntry kSampleRate[] = {
    {"auto", "Auto", nullptr}, {"8k", "8k", nullptr},   {"11k025", "11k025", nullptr},
    {"12k", "12k", nullptr},   {"16k", "16k", nullptr}, {"22k050", "22k050", nullptr},
    {"24k", "24k", nullptr},   {"32k", "32k", nullptr}, {"44k1", "44k1", nullptr},
    {"48k", "48k", nullptr},
};
constexpr EnumEntry kStereoMode[] = {
    {"mono", "Mono", nullptr},
    {"stereo", "Stereo", nullptr},
    {"joint", "Joint", nullptr},
};
constexpr EnumEntry kServiceType[] = {
    {"auto", "Auto", nullptr},
    {"digital_radio", "Digital Radio service", nullptr},
    {"advanced_codec_digital_radio", "Advanced Codec Digital Radio service", nullptr},
    {"digital_tv", "Digital TV service", nullptr},
    {"mpeg2_digital_hdtv", "MPEG2 Digital HDTV service", nullptr},
    {"advanced_codec_digital_sdtv", "Advanced Codec Digital SDTV service", nullptr},
    {"advanced_codec_digital_hdtv", "Advanced Codec Digital HDTV service", nullptr},
};
constexpr EnumEntry kFecKind[] = {
    {"parity", "Parity FEC", nullptr},
    {"ulp", "ULP FEC", nullptr},
    {"prompeg", "ProMPEG", nullptr},
};
// Some identifiers are prefixes of others ("5" of "50", "10" of "100rec3"), so inexact texts can
// be ambiguous. "5 %" begins only with "5" and gives 1, but "50 %" begins with both "5" and "50"
// and is rejected.
constexpr EnumEntry kFecMode[] = {
    {"none", "None", nullptr},
    {"5", "5%", nullptr},
    {"10", "10%", nullptr},
    {"20", "20%", nullptr},
    {"25", "25%", nullptr},
    {"33", "33%", nullptr},
    {"50", "50%", nullptr},
    {"100rec3", "100% rec 3", nullptr},
    {"100rec4", "100% rec 4", nullptr},
    {"1d", "1d-FEC", nullptr},
    {"2d", "2d-FEC", nullptr},
};
// "HEAAC" is a prefix of "HEAACv2". A longer text such as "HEAACv2 x" therefore matches two rows
// and fails, while "HEAAC+" matches only row 2.
constexpr EnumEntry kEncoder[] = {
    {"MP3", "MP3", nullptr},
    {"AAC", "AAC", nullptr},
    {"HEAAC", "HE-AAC", nullptr},
    {"HEAACv2", "HE-AAC v2", nullptr},
    {"Opus", "Opus", nullptr},
    {"Vorbis", "Vorbis", nullptr},
    {"FLAC", "FLAC", nullptr},
    {"MP2", "MP2", nullptr},
    {"S16BE", "PCM S16BE", nullptr},
    {"S16LE", "PCM S16LE", nullptr},
    {"S24BE", "PCM S24BE", nullptr},
    {"S24LE", "PCM S24LE", nullptr},
    {"S32BE", "PCM S32BE", nullptr},
    {"S32LE", "PCM S32LE", nullptr},
    {"F32BE", "PCM F32BE", nullptr},
    {"F32LE", "PCM F32LE", nullptr},
    {"SMPTE302M", "SMPTE 302M", nullptr},
};
// The display names here depend on the exact comparison coming first. "RTMP/HTTP" is the name of
// row 16 but begins with the identifier "RTMP" of row 15, so a prefix test alone would pick the
// wrong row.
constexpr EnumEntry kProtocol[] = {
    {"IceCast2x", "IceCast 2.x", nullptr},
    {"IceCast20", "IceCast 2.0", nullptr},
    {"ShoutCast", "ShoutCast", nullptr},
    {"ShoutCastV1", "ShoutCast V1", nullptr},
    {"RTP", "RTP", nullptr},
    {"RTP_MPEGTS", "RTP/MPEG-TS", nullptr},
    {"UDP", "UDP", nullptr},
    {"UDP_MPEGTS", "UDP/MPEG-TS", nullptr},
    {"SRT", "SRT", nullptr},
    {"SRT_MPEGTS", "SRT/MPEG-TS", nullptr},
    {"HLS_file", "HLS file", nullptr},
    {"HLS_sftp", "HLS sftp", nullptr},
    {"HLS_ftp", "HLS ftp", nullptr},
    {"HLS_sync", "HLS (sync)", nullptr},
    {"RTSP", "RTSP", nullptr},
    {"RTMP", "RTMP", nullptr},
    {"RTMPT", "RTMP/HTTP", nullptr},
    {"RTMPE", "RTMP/Encrypted", nullptr},
    {"RTMPTE", "RTMP/Encrypted/HTTP", nullptr},
    {"RTMPS", "RTMP/SSL", nullptr},
    {"RTMPTS", "RTMP/HTTPS", nullptr},
};
// Of the tables here, only this one has titles. Rows 1 to 3 can be read by their title as well,
// but writing gives the display name, so a title that is read and written again comes out changed.
constexpr EnumEntry kAudioSource[] = {
    {"main", "Main", nullptr},
    {"kantar1", "Watermarking #1", "Kantar #1"},
    {"kantar2", "Watermarking #2", "Kantar #2"},
    {"kantar3", "Watermarking #3", "Kantar #3"},
    {"ipsos1", "Ipsos #1", nullptr},
    {"ipsos2", "Ipsos #2", nullptr},
    {"ipsos3", "Ipsos #3", nullptr},
};
constexpr EnumEntry kMetaMode[] = {
    {"tcp_server", "TCP Server", nullptr},
    {"file", "File", nullptr},
    {"url", "URL", nullptr},
};
constexpr EnumEntry kLed[] = {
    {"off", "off", nullptr},
    {"warning", "warning", nullptr},
    {"error", "error", nullptr},
    {"ok", "ok", nullptr},
};
constexpr EnumEntry kGeneralStatus[] = {
    {"Off", "Off", nullptr},
    {"AudioError", "Audio Error", nullptr},
    {"Running", "Running", nullptr},
    {"NoAudio", "No Audio", nullptr},
};
constexpr EnumEntry kMetadataStatus[] = {
    {"Off", "Off", nullptr},
    {"Running", "Running", nullptr},
    {"Error", "Error", nullptr},
    {"Automatic", "Automatic", nullptr},
};
// This table and the two status tables before it have no named entry points below; they are
// reached through the generic functions or AllEnumTables.
constexpr EnumEntry kStreamStatus[] = {
    {"Off", "Off", nullptr},
    {"AudioError", "Audio Error", nullptr},
    {"ConfigError", "Config Error", nullptr},
    {"Error", "Error", nullptr},
    {"Connecting", "Connecting", nullptr},
    {"Running", "Running", nullptr},
    {"NetOverload", "Net Overload", nullptr},
    {"WaitSync", "Wait Sync", nullptr},
    {"Resync", "Resync", nullptr},
    {"AudioDrops", "Audio Drops", nullptr},
    {"StoppedNoAudio", "Stopped (No Audio)", nullptr},
    {"RunningNoAudio", "Running (No Audio)", nullptr},
};

// The length test makes substr return exactly prefix.size() characters, so a text shorter than the
// prefix never matches. An empty prefix would match every text, so an empty identifier in a table
// would count as a match for any input in EnumFromName.
bool BeginsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         base::EqualFoldAscii(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// The extern declarations in the header give these const objects external linkage; without them
// they would be local to this translation unit. Each span takes its length from its array, so a
// new row needs no count changed here.
const EnumTable kEnumAdaptive{"adaptive", kAdaptive};
const EnumTable kEnumSampleRate{"samplerate", kSampleRate};
const EnumTable kEnumStereoMode{"stereomode", kStereoMode};
const EnumTable kEnumServiceType{"service_type", kServiceType};
const EnumTable kEnumFecKind{"feckind", kFecKind};
const EnumTable kEnumFecMode{"fecmode", kFecMode};
const EnumTable kEnumEncoder{"encoder", kEncoder};
const EnumTable kEnumProtocol{"protocol", kProtocol};
const EnumTable kEnumAudioSource{"audio_source", kAudioSource};
const EnumTable kEnumMetaMode{"metamode", kMetaMode};
const EnumTable kEnumLed{"led", kLed};
const EnumTable kEnumGeneralStatus{"general_status", kGeneralStatus};
const EnumTable kEnumMetadataStatus{"metadata_status", kMetadataStatus};
const EnumTable kEnumStreamStatus{"stream_status", kStreamStatus};

std::span<const EnumTable* const> AllEnumTables() {
  // Static storage keeps the array alive after the return, since the span only refers to it. A new
  // table has to be added here by hand, or code that walks this list will not see it.
  static const EnumTable* const kAll[] = {
      &kEnumAdaptive, &kEnumSampleRate,    &kEnumStereoMode,     &kEnumServiceType,  &kEnumFecKind,
      &kEnumFecMode,  &kEnumEncoder,       &kEnumProtocol,       &kEnumAudioSource,  &kEnumMetaMode,
      &kEnumLed,      &kEnumGeneralStatus, &kEnumMetadataStatus, &kEnumStreamStatus,
  };
  return kAll;
}

const char* EnumDisplayName(const EnumTable& table, int32_t number) {
  // Numbers come from plain int32_t fields, so both ends are checked before indexing. With the 5
  // rows of kEnumAdaptive, 0 to 4 give a name, and -1 and 5 do not.
  if (number < 0 || static_cast<size_t>(number) >= table.values.size()) return "";
  return table.values[number].name;
}

// A number outside the table still gives Ok, so a caller cannot detect it from the result.
CJsonResult EnumToValue(const EnumTable& table, JsonValue& value, int32_t number,
                        JsonAlloc& alloc) {
  value.SetString(EnumDisplayName(table, number), alloc);
  return CJsonResult::Ok();
}

// Keeps the same parameter order as the JsonValue overload, so the generic lambdas in EnumTo and
// EnumListTo compile for both targets.
CJsonResult EnumToValue(const EnumTable& table, JsonStream& value, int32_t number,
                        JsonAlloc& alloc) {
  value.SetString(EnumDisplayName(table, number), alloc);
  return CJsonResult::Ok();
}

// Each pass covers the whole table before the next begins, so a display name in a late row wins
// over an identifier in an early one. Within a pass the lowest row wins, which makes a duplicate
// text unreachable for the later row.
bool EnumFromName(const EnumTable& table, std::string_view text, int32_t& number) {
  const auto& values = table.values;
  for (size_t i = 0; i < values.size(); ++i) {
    if (base::EqualFoldAscii(text, values[i].name)) return number = static_cast<int32_t>(i), true;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (base::EqualFoldAscii(text, values[i].id)) return number = static_cast<int32_t>(i), true;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].title && base::EqualFoldAscii(text, values[i].title)) {
      return number = static_cast<int32_t>(i), true;
    }
  }
  // The fallback asks whether the text begins with an identifier, not the reverse: "heaacv2" is
  // shorter than "heaacv2_16" and does not match it. Matches are counted through the whole table
  // because a first hit proves nothing about uniqueness.
  int found = -1;
  int matches = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (BeginsNoCase(text, values[i].id)) {
      found = static_cast<int>(i);
      ++matches;
    }
  }
  // Two or more matches are refused rather than settled by the longest one. "RTMPTS1" begins with
  // "RTMP", "RTMPT" and "RTMPTS", which makes three matches and a failure.
  if (matches == 1) return number = found, true;
  if (plog::GetSeverity() >= 3) {
    plog::Warning("Failed to convert '%s' to enum %s", text, table.name);
  }
  return false;
}

namespace {

// One body serves both target types: the lambda's auto parameter takes the type WriteMember passes
// in, and that selects the EnumToValue overload. The flags given to the lambda are ignored because
// a single text has no members to apply them to.
template <typename Target>
CJsonResult EnumTo(const EnumTable& table, Target& target, uint32_t flags, const char* name,
                   int32_t field, JsonAlloc& alloc) {
  return WriteMember(target, flags, name, alloc,
                     [&](auto& v, uint32_t) { return EnumToValue(table, v, field, alloc); });
}

// Elements are converted one by one by position, so order and duplicates in the list are kept. A
// number outside the table still takes up its place in the output.
template <typename Target>
CJsonResult EnumListTo(const EnumTable& table, Target& target, uint32_t flags, const char* name,
                       const std::vector<int32_t>& list, JsonAlloc& alloc) {
  return WriteList(
      target, flags, name, list.size(), "vector", alloc,
      [&](auto& v, size_t i, uint32_t) { return EnumToValue(table, v, list[i], alloc); });
}

}  // namespace

CJsonResult EnumToJSON(const EnumTable& table, JsonValue& target, uint32_t flags, const char* name,
                       int32_t field, JsonAlloc& alloc) {
  return EnumTo(table, target, flags, name, field, alloc);
}
CJsonResult EnumToJSON(const EnumTable& table, JsonStream& target, uint32_t flags, const char* name,
                       int32_t field, JsonAlloc& alloc) {
  return EnumTo(table, target, flags, name, field, alloc);
}

// ReadMember finds the member and EnumValueFromJSON converts it. The field is assigned only when a
// text matches, so its earlier value survives a failed conversion.
CJsonResult EnumFromJSON(const EnumTable& table, const JsonValue& source, uint32_t flags,
                         const char* name, int32_t& field) {
  return ReadMember(source, flags, name,
                    [&](const JsonValue& v) { return EnumValueFromJSON(table, v, field); });
}

// Numbers are rejected even when they would be valid rows: 2 in the JSON fails and is not taken as
// row 2.
CJsonResult EnumValueFromJSON(const EnumTable& table, const JsonValue& value, int32_t& field) {
  if (!value.IsString()) {
    return CJsonResult().Fail(" JSON is not a String but ", JsonDescribe(value));
  }
  // The explicit length avoids a search for a terminator, so an embedded null character stays part
  // of the compared text. A text that matches nothing gives a failed result without a message of
  // its own; the details go to the log.
  return CJsonResult(
      EnumFromName(table, std::string_view(value.GetString(), value.GetStringLength()), field));
}

CJsonResult EnumListToJSON(const EnumTable& table, JsonValue& target, uint32_t flags,
                           const char* name, const std::vector<int32_t>& list, JsonAlloc& alloc) {
  return EnumListTo(table, target, flags, name, list, alloc);
}
CJsonResult EnumListToJSON(const EnumTable& table, JsonStream& target, uint32_t flags,
                           const char* name, const std::vector<int32_t>& list, JsonAlloc& alloc) {
  return EnumListTo(table, target, flags, name, list, alloc);
}

// Defines the functions that CASTPLUG_ENUM_OPS declares in the header. The signatures and the two
// lists of names must stay in step: a name declared but not defined here fails at link time once
// it is used.
#define CASTPLUG_ENUM_IMPL(Name, table)                                                         \
  CJsonResult Name##ToValue(JsonValue& value, int32_t number, JsonAlloc& alloc) {               \
    return EnumToValue(table, value, number, alloc);                                            \
  }                                                                                             \
  bool Name##FromName(std::string_view text, int32_t& number) {                                 \
    return EnumFromName(table, text, number);                                                   \
  }                                                                                             \
  CJsonResult Name##ToJSON(JsonValue& target, uint32_t flags, const char* name, int32_t field,  \
                           JsonAlloc& alloc) {                                                  \
    return EnumToJSON(table, target, flags, name, field, alloc);                                \
  }                                                                                             \
  CJsonResult Name##ToJSON(JsonStream& target, uint32_t flags, const char* name, int32_t field, \
                           JsonAlloc& alloc) {                                                  \
    return EnumToJSON(table, target, flags, name, field, alloc);                                \
  }                                                                                             \
  CJsonResult Name##FromJSON(const JsonValue& source, uint32_t flags, const char* name,         \
                             int32_t& field) {                                                  \
    return EnumFromJSON(table, source, flags, name, field);                                     \
  }
// Each line pairs a name with its table by hand. The compiler cannot notice a wrong pairing,
// because all tables have the same type.
CASTPLUG_ENUM_IMPL(Adaptive, kEnumAdaptive)
CASTPLUG_ENUM_IMPL(SampleRate, kEnumSampleRate)
CASTPLUG_ENUM_IMPL(StereoMode, kEnumStereoMode)
CASTPLUG_ENUM_IMPL(ServiceType, kEnumServiceType)
CASTPLUG_ENUM_IMPL(FecKind, kEnumFecKind)
CASTPLUG_ENUM_IMPL(FecMode, kEnumFecMode)
CASTPLUG_ENUM_IMPL(Encoder, kEnumEncoder)
CASTPLUG_ENUM_IMPL(Protocol, kEnumProtocol)
CASTPLUG_ENUM_IMPL(AudioSource, kEnumAudioSource)
CASTPLUG_ENUM_IMPL(MetaMode, kEnumMetaMode)
#undef CASTPLUG_ENUM_IMPL

CJsonResult LedToValue(JsonValue& value, int32_t number, JsonAlloc& alloc) {
  // This enumeration has only the value writers, so it stays outside the macro, which would also
  // define readers and member writers.
  return EnumToValue(kEnumLed, value, number, alloc);
}
CJsonResult LedToValue(JsonStream& value, int32_t number, JsonAlloc& alloc) {
  return EnumToValue(kEnumLed, value, number, alloc);
}

CJsonResult AudioSourceListToJSON(JsonValue& target, uint32_t flags, const char* name,
                                  const std::vector<int32_t>& list, JsonAlloc& alloc) {
  return EnumListToJSON(kEnumAudioSource, target, flags, name, list, alloc);
}

CJsonResult FecModeListToJSON(JsonValue& target, uint32_t flags, const char* name,
                              const std::vector<int32_t>& list, JsonAlloc& alloc) {
  return EnumListToJSON(kEnumFecMode, target, flags, name, list, alloc);
}

CJsonResult AudioSourceListToJSON(JsonStream& target, uint32_t flags, const char* name,
                                  const std::vector<int32_t>& list, JsonAlloc& alloc) {
  return EnumListToJSON(kEnumAudioSource, target, flags, name, list, alloc);
}

CJsonResult FecModeListToJSON(JsonStream& target, uint32_t flags, const char* name,
                              const std::vector<int32_t>& list, JsonAlloc& alloc) {
  return EnumListToJSON(kEnumFecMode, target, flags, name, list, alloc);
}

}  // namespace castplug
