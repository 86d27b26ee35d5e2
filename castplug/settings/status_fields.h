// The one table of the status records (`GeneralStatus`, `MetadataStatus`, `StreamStatus`):
// for each member its JSON name and how JSON carries it. The full writer (status_json.cpp),
// the change-only writer and the snapshot reset (castplug/documents/changes.cpp) all walk
// it, so a new status member is one row here beside its member in the records. As for
// `stream_fields.h`, each table is a compile-time tuple unrolled over constant member
// pointers.
#pragma once

#include <tuple>
#include <type_traits>

#include "castplug/settings/binders.h"
#include "castplug/settings/enums.h"
#include "castplug/settings/records.h"
#include "castplug/settings/stream_fields.h"

namespace castplug {

// How JSON carries a status member, beside JsonBool, JsonText and JsonEnum.
struct JsonInt {};     // an integer without a range
struct JsonEnumList {  // a list or array of enum values, each by its display name
  const EnumTable* table;
};
struct JsonBoolList {};  // an array of flags
struct JsonTextList {};  // a list or array of texts
struct JsonShow {};      // the `StreamShow` record
struct JsonMeter {       // a `LevelMeter` with the range of its levels
  const DoubleRange* range;
};

template <typename R, typename T, typename Json>
struct StatusField {
  const char* name;
  T R::*member;
  Json json;
};

template <typename R, typename T, typename Json>
constexpr auto StatusRow(const char* name, T R::*member, Json json) {
  return StatusField<R, T, Json>{name, member, json};
}

namespace status_fields {
using G = GeneralStatus;
using M = MetadataStatus;
using S = StreamStatus;
constexpr JsonBool kBool{};
constexpr JsonText kText{};
constexpr JsonInt kInt{};
constexpr JsonBoolList kBools{};
constexpr JsonTextList kTexts{};

// In record order: the JSON documents list the members in this order.
// clang-format off
inline constexpr std::tuple kGeneral{
  StatusRow("status", &G::status, JsonEnum{&kEnumGeneralStatus}),
  StatusRow("error", &G::error, kBool),
  StatusRow("error_string", &G::error_string, kText),
  StatusRow("noaudio", &G::noaudio, kBool),
  StatusRow("led", &G::led, JsonEnumList{&kEnumLed}),
  StatusRow("led_error", &G::led_error, kBools),
  StatusRow("led_error_string", &G::led_error_string, kTexts),
  StatusRow("audio_sources", &G::audio_sources, JsonEnumList{&kEnumAudioSource}),
  StatusRow("allow_source_select", &G::allow_source_select, kBool),
  StatusRow("adbreak_active", &G::adbreak_active, kBool),
};

inline constexpr std::tuple kMetadata{
  StatusRow("show", &M::show, kBool),
  StatusRow("status", &M::status, JsonEnum{&kEnumMetadataStatus}),
  StatusRow("error", &M::error, kBool),
  StatusRow("error_string", &M::error_string, kText),
  StatusRow("source_error", &M::source_error, kText),
  StatusRow("script_error", &M::script_error, kText),
  StatusRow("title", &M::title, kText),
  StatusRow("has_title", &M::has_title, kBool),
  StatusRow("has_known_scripts", &M::has_known_scripts, kBool),
  StatusRow("known_scripts", &M::known_scripts, kTexts),
  StatusRow("show_title", &M::show_title, kBool),
  StatusRow("show_path", &M::show_path, kBool),
  StatusRow("show_port", &M::show_port, kBool),
  StatusRow("show_poll", &M::show_poll, kBool),
  StatusRow("show_user", &M::show_user, kBool),
};

inline constexpr std::tuple kStream{
  StatusRow("status", &S::status, JsonEnum{&kEnumStreamStatus}),
  StatusRow("error", &S::error, kBool),
  StatusRow("error_string", &S::error_string, kText),
  StatusRow("bitrate_min", &S::bitrate_min, kInt),
  StatusRow("bitrate_max", &S::bitrate_max, kInt),
  StatusRow("sampleratevu", &S::sampleratevu, JsonEnum{&kEnumSampleRate}),
  StatusRow("sdp", &S::sdp, kText),
  StatusRow("avail_encoders", &S::avail_encoders, JsonEnumList{&kEnumEncoder}),
  StatusRow("avail_samplerate", &S::avail_samplerate, JsonEnumList{&kEnumSampleRate}),
  StatusRow("avail_stereomode", &S::avail_stereomode, JsonEnumList{&kEnumStereoMode}),
  StatusRow("avail_feckind", &S::avail_feckind, JsonEnumList{&kEnumFecKind}),
  StatusRow("avail_fecmode", &S::avail_fecmode, JsonEnumList{&kEnumFecMode}),
  StatusRow("show", &S::show, JsonShow{}),
  StatusRow("vu", &S::vu, JsonMeter{&kRangeVuMeter}),
  StatusRow("process", &S::process, JsonMeter{&kRangeProcessMeter}),
  StatusRow("connected_time", &S::connected_time, kText),
  StatusRow("led", &S::led, JsonEnum{&kEnumLed}),
  StatusRow("information", &S::information, kText),
};
// clang-format on

template <typename R>
constexpr const auto& TableOf() {
  if constexpr (std::is_same_v<R, GeneralStatus>) {
    return kGeneral;
  } else if constexpr (std::is_same_v<R, MetadataStatus>) {
    return kMetadata;
  } else {
    static_assert(std::is_same_v<R, StreamStatus>, "not a status record");
    return kStream;
  }
}
}  // namespace status_fields

// Calls `f(field)` for each row of record `R`'s table in table order.
template <typename R, typename F>
constexpr void ForEachStatusField(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, status_fields::TableOf<R>());
}

}  // namespace castplug
