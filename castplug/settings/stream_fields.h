// The one table of a stream output's settings: for each member of `StreamSettings` its JSON
// name, how JSON carries it, whether a running stream takes a new value live or reconnects
// for it, and where it lands in the connection record (`StreamConnectConfig`) that castio
// receives. The JSON binders (VisitStreamSettings), StreamSettingsEqual,
// TakeLiveStreamMembers and the connection record all walk it, so a new setting is one row
// here beside its member in the records. The table is a compile-time tuple: every walk is
// unrolled over constant member pointers, as fast as code written member by member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

#include "castplug/host/stream_connect_config.h"
#include "castplug/settings/binders.h"
#include "castplug/settings/enums.h"
#include "castplug/settings/records.h"

namespace castplug {

// How JSON carries a member; IntRange and DoubleRange carry integers and numbers.
struct JsonBool {};
struct JsonText {};
struct JsonHidden {};  // a secret: written as the hidden marker, stored protected
struct JsonEnum {
  const EnumTable* table;
};

enum class StreamChange : uint8_t {
  kRestart,  // the worker rebuilds its stream for a new value
  kLive,     // a running stream takes the new value without reconnecting
};

// Where the connection record takes a member from.
enum class ConnectFrom : uint8_t {
  kNone,         // not in the connection record
  kOwn,          // the output's own settings
  kWorking,      // the own settings; the group master's where the protocol needs a master
  kWorkingOnly,  // as kWorking, but filled by the worker only (the builder keeps the default)
  kSettled,      // the own settings; the worker replaces it with the value it settled
};

// How a value changes on its way into the connection record.
struct SameValue {};
struct ProtocolCodeValue {};     // castio's protocol code of the index
struct EncoderCodeValue {};      // castio's encoder code of the index
struct SecretValue {};           // the worker passes only a secret that decrypted here
struct ServiceTypeTextValue {};  // the service-type text castio takes

struct NoConnectMember {};

template <typename T, typename Json, typename Connect, typename Value>
struct StreamField {
  using Type = T;
  using ValueKind = Value;
  const char* name;
  T StreamSettings::*member;
  Json json;
  StreamChange change;
  ConnectFrom from;
  Connect connect;  // a member pointer of StreamConnectConfig, or NoConnectMember
};

template <typename T, typename Json>
constexpr auto Field(const char* name, T StreamSettings::*member, Json json, StreamChange change) {
  return StreamField<T, Json, NoConnectMember, SameValue>{
      name, member, json, change, ConnectFrom::kNone, NoConnectMember{}};
}

template <typename Value = SameValue, typename T, typename Json, typename C>
constexpr auto Field(const char* name, T StreamSettings::*member, Json json, StreamChange change,
                     ConnectFrom from, C StreamConnectConfig::*connect) {
  return StreamField<T, Json, C StreamConnectConfig::*, Value>{name,   member, json,
                                                               change, from,   connect};
}

namespace stream_fields {
using S = StreamSettings;
using C = StreamConnectConfig;
using enum StreamChange;
using enum ConnectFrom;
constexpr JsonBool kBool{};
constexpr JsonText kText{};
constexpr JsonHidden kHidden{};

// In record order: the JSON documents and the state file list the members in this order.
// clang-format off
inline constexpr std::tuple kTable{
  Field("on", &S::on, kBool, kRestart),
  Field("source", &S::source, JsonEnum{&kEnumAudioSource}, kRestart),
  Field<ProtocolCodeValue>("protocol", &S::protocol, JsonEnum{&kEnumProtocol}, kRestart, kOwn, &C::protocol),
  Field<EncoderCodeValue>("encoder", &S::encoder, JsonEnum{&kEnumEncoder}, kRestart, kOwn, &C::encoder),
  Field("bitrate", &S::bitrate, kRangeBitrate, kRestart, kSettled, &C::bitrate),
  Field("host", &S::host, kText, kRestart, kWorking, &C::host),
  Field("mount", &S::mount, kText, kRestart, kOwn, &C::mount),
  Field("port", &S::port, kRangePort, kRestart, kWorking, &C::port),
  Field("user", &S::user, kText, kRestart, kWorking, &C::user),
  Field<SecretValue>("password", &S::password, kHidden, kRestart, kWorking, &C::password),
  Field("stereomode", &S::stereomode, JsonEnum{&kEnumStereoMode}, kRestart, kSettled, &C::channel_mode),
  Field("samplerate", &S::samplerate, JsonEnum{&kEnumSampleRate}, kRestart, kSettled, &C::samplerate),
  Field("highquality", &S::highquality, kBool, kRestart, kOwn, &C::highquality),
  Field("pubstream", &S::pubstream, kBool, kRestart, kWorking, &C::pubstream),
  Field("name", &S::name, kText, kRestart, kOwn, &C::name),
  Field("description", &S::description, kText, kRestart, kOwn, &C::description),
  Field("genre", &S::genre, kText, kRestart, kOwn, &C::genre),
  Field("url", &S::url, kText, kRestart, kOwn, &C::url),
  Field("fragment_time", &S::fragment_time, kRangeFragmentTime, kRestart, kWorking, &C::fragment_time),
  Field("fragment_count", &S::fragment_count, kRangeFragmentCount, kRestart, kWorking, &C::fragment_count),
  Field("feckind", &S::feckind, JsonEnum{&kEnumFecKind}, kRestart, kWorking, &C::feckind),
  Field("fecmode", &S::fecmode, JsonEnum{&kEnumFecMode}, kRestart, kWorking, &C::fecmode),
  Field("fec_row_d", &S::fec_row_d, kRangeFecRowD, kRestart, kWorking, &C::fec_row_d),
  Field("fec_col_l", &S::fec_col_l, kRangeFecColL, kRestart, kWorking, &C::fec_col_l),
  Field<SecretValue>("sshprivkey", &S::sshprivkey, kHidden, kRestart, kWorking, &C::sshprivkey),
  Field("payload_type", &S::payload_type, kRangePayloadType, kRestart, kWorking, &C::payload_type),
  Field("payload_size", &S::payload_size, kRangePayloadSize, kRestart, kWorking, &C::payload_size),
  Field("ttl", &S::ttl, kRangeTtl, kRestart, kWorking, &C::ttl),
  Field("srcaddr", &S::srcaddr, kText, kRestart, kWorking, &C::srcaddr),
  Field<ServiceTypeTextValue>("service_type", &S::service_type, JsonEnum{&kEnumServiceType}, kRestart, kWorkingOnly, &C::service_type),
  Field("pes_data_align", &S::pes_data_align, kBool, kRestart, kWorkingOnly, &C::pes_data_align),
  Field("pat_period", &S::pat_period, kRangePatPeriod, kRestart, kWorkingOnly, &C::pat_period),
  Field("sdt_period", &S::sdt_period, kRangeSdtPeriod, kRestart, kWorkingOnly, &C::sdt_period),
  Field("pcr_period", &S::pcr_period, kRangePcrPeriod, kRestart, kWorkingOnly, &C::pcr_period),
  Field("muxrate", &S::muxrate, kRangeMuxrate, kRestart, kWorkingOnly, &C::muxrate),
  Field("max_delay", &S::max_delay, kRangeMaxDelay, kRestart, kWorkingOnly, &C::max_delay),
  Field("bitreservoir", &S::bitreservoir, kBool, kRestart, kWorking, &C::bitreservoir),
  Field("cutoff", &S::cutoff, kRangeCutoff, kRestart, kWorking, &C::cutoff),
  Field("adbreak_copyright", &S::adbreak_copyright, kBool, kLive, kWorking, &C::adbreak_copyright),
  Field("adaptive", &S::adaptive, JsonEnum{&kEnumAdaptive}, kLive),
  Field("gain", &S::gain, kRangeGain, kLive),
  Field("safety_clipper", &S::safety_clipper, kBool, kLive, kOwn, &C::safety_clipper),
};
// clang-format on
}  // namespace stream_fields

inline constexpr size_t kStreamFieldCount = std::tuple_size_v<decltype(stream_fields::kTable)>;

// Calls `f(field)` for each row in table order.
template <typename F>
constexpr void ForEachStreamField(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, stream_fields::kTable);
}

// Calls `f(field)` for each row in table order while it returns true; true when all did.
template <typename F>
constexpr bool AllStreamFields(F&& f) {
  return std::apply([&](const auto&... field) { return (f(field) && ...); }, stream_fields::kTable);
}

// One member handed to a JSON visitor: v.Bool / v.Int / v.Double / v.Text / v.Hidden / v.Enum.
template <typename T, typename V>
void VisitJsonMember(const char* name, T& member, JsonBool, V& v) {
  v.Bool(name, member);
}
template <typename T, typename V>
void VisitJsonMember(const char* name, T& member, const IntRange& range, V& v) {
  v.Int(name, member, range);
}
template <typename T, typename V>
void VisitJsonMember(const char* name, T& member, const DoubleRange& range, V& v) {
  v.Double(name, member, range);
}
template <typename T, typename V>
void VisitJsonMember(const char* name, T& member, JsonText, V& v) {
  v.Text(name, member);
}
template <typename T, typename V>
void VisitJsonMember(const char* name, T& member, JsonHidden, V& v) {
  v.Hidden(name, member);
}
template <typename T, typename V>
void VisitJsonMember(const char* name, T& member, JsonEnum e, V& v) {
  v.Enum(name, member, *e.table);
}

}  // namespace castplug
