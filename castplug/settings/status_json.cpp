#include "castplug/settings/status_json.h"

namespace castplug {

namespace {

template <typename Target>
CJsonResult LedTextsTo(Target& target, uint32_t flags, const char* name,
                       const std::array<std::string, kStreamCount>& texts, JsonAlloc& alloc) {
  return WriteList(
      target, flags, name, texts.size(), "array", alloc, [&](auto& v, size_t i, uint32_t) {
        v.SetString(texts[i].data(), static_cast<rapidjson::SizeType>(texts[i].size()), alloc);
        return CJsonResult::Ok();
      });
}

template <typename Target>
CJsonResult LedFlagsTo(Target& target, uint32_t flags, const char* name,
                       const std::array<bool, kStreamCount>& leds, JsonAlloc& alloc) {
  return WriteList(target, flags, name, leds.size(), "array", alloc,
                   [&](auto& v, size_t i, uint32_t) {
                     v.SetBool(leds[i]);
                     return CJsonResult::Ok();
                   });
}

template <typename Target>
CJsonResult LedTo(Target& target, uint32_t flags, const char* name, int32_t led, JsonAlloc& alloc) {
  return WriteMember(target, flags, name, alloc,
                     [&](auto& v, uint32_t) { return LedToValue(v, led, alloc); });
}

template <typename Target>
CJsonResult MeterArrayTo(Target& target, uint32_t flags, const char* name,
                         const std::array<double, 2>& levels, const DoubleRange& range,
                         JsonAlloc& alloc) {
  return WriteList(
      target, flags, name, levels.size(), "array", alloc,
      [&](auto& v, size_t i, uint32_t) { return DoubleValueToJSON(v, levels[i], range); });
}

template <typename Target>
CJsonResult LevelMeterTo(Target& target, uint32_t flags, const char* name, const LevelMeter& meter,
                         const DoubleRange& range, JsonAlloc& alloc) {
  return WriteRecordMember(target, flags, name, alloc, [&](auto& o, uint32_t f) {
    MemberSequence seq;
    seq([&] { return MeterArrayTo(o, f, "hold", meter.hold, range, alloc); });
    seq([&] { return MeterArrayTo(o, f, "pk", meter.pk, range, alloc); });
    return seq.Take();
  });
}

template <typename Target>
CJsonResult StreamStatusTo(Target& value, const StreamStatus& s, uint32_t flags, JsonAlloc& alloc) {
  return WriteRecordValue(value, flags, [&](auto& o, uint32_t f) {
    MemberSequence seq;
    seq([&] { return EnumToJSON(kEnumStreamStatus, o, f, "status", s.status, alloc); });
    seq([&] { return BoolToJSON(o, f, "error", s.error, alloc); });
    seq([&] { return StringToJSON(o, f, "error_string", s.error_string, alloc); });
    seq([&] { return IntToJSON(o, f, "bitrate_min", s.bitrate_min, alloc); });
    seq([&] { return IntToJSON(o, f, "bitrate_max", s.bitrate_max, alloc); });
    seq([&] { return SampleRateToJSON(o, f, "sampleratevu", s.sampleratevu, alloc); });
    seq([&] { return StringToJSON(o, f, "sdp", s.sdp, alloc); });
    seq([&] {
      return EnumListToJSON(kEnumEncoder, o, f, "avail_encoders", s.avail_encoders, alloc);
    });
    seq([&] {
      return EnumListToJSON(kEnumSampleRate, o, f, "avail_samplerate", s.avail_samplerate, alloc);
    });
    seq([&] {
      return EnumListToJSON(kEnumStereoMode, o, f, "avail_stereomode", s.avail_stereomode, alloc);
    });
    seq([&] {
      return EnumListToJSON(kEnumFecKind, o, f, "avail_feckind", s.avail_feckind, alloc);
    });
    seq([&] { return FecModeListToJSON(o, f, "avail_fecmode", s.avail_fecmode, alloc); });
    seq([&] { return StreamShowToJSON(o, f, "show", s.show, alloc); });
    seq([&] { return LevelMeterTo(o, f, "vu", s.vu, kRangeVuMeter, alloc); });
    seq([&] { return LevelMeterTo(o, f, "process", s.process, kRangeProcessMeter, alloc); });
    seq([&] { return StringToJSON(o, f, "connected_time", s.connected_time, alloc); });
    seq([&] { return LedTo(o, f, "led", s.led, alloc); });
    seq([&] { return StringToJSON(o, f, "information", s.information, alloc); });
    return seq.Take();
  });
}

template <typename Target>
CJsonResult StreamStatusListTo(Target& target, uint32_t flags, const char* name,
                               const std::array<StreamStatus, kStreamCount>& list,
                               JsonAlloc& alloc) {
  return WriteOutputList(target, flags, name, alloc, [&](auto& e, int i, uint32_t f) {
    return StreamStatusTo(e, list[i], f, alloc);
  });
}

template <typename Target>
CJsonResult MetadataStatusTo(Target& target, uint32_t flags, const char* name,
                             const MetadataStatus& s, JsonAlloc& alloc) {
  return WriteRecordMember(target, flags, name, alloc, [&](auto& o, uint32_t f) {
    MemberSequence seq;
    seq([&] { return BoolToJSON(o, f, "show", s.show, alloc); });
    seq([&] { return EnumToJSON(kEnumMetadataStatus, o, f, "status", s.status, alloc); });
    seq([&] { return BoolToJSON(o, f, "error", s.error, alloc); });
    seq([&] { return StringToJSON(o, f, "error_string", s.error_string, alloc); });
    seq([&] { return StringToJSON(o, f, "source_error", s.source_error, alloc); });
    seq([&] { return StringToJSON(o, f, "script_error", s.script_error, alloc); });
    seq([&] { return StringToJSON(o, f, "title", s.title, alloc); });
    seq([&] { return BoolToJSON(o, f, "has_title", s.has_title, alloc); });
    seq([&] { return BoolToJSON(o, f, "has_known_scripts", s.has_known_scripts, alloc); });
    seq([&] { return StringListToJSON(o, f, "known_scripts", s.known_scripts, alloc); });
    seq([&] { return BoolToJSON(o, f, "show_title", s.show_title, alloc); });
    seq([&] { return BoolToJSON(o, f, "show_path", s.show_path, alloc); });
    seq([&] { return BoolToJSON(o, f, "show_port", s.show_port, alloc); });
    seq([&] { return BoolToJSON(o, f, "show_poll", s.show_poll, alloc); });
    seq([&] { return BoolToJSON(o, f, "show_user", s.show_user, alloc); });
    return seq.Take();
  });
}

template <typename Target>
CJsonResult GeneralStatusTo(Target& target, uint32_t flags, const char* name,
                            const GeneralStatus& s, JsonAlloc& alloc) {
  return WriteRecordMember(target, flags, name, alloc, [&](auto& o, uint32_t f) {
    MemberSequence seq;
    seq([&] { return EnumToJSON(kEnumGeneralStatus, o, f, "status", s.status, alloc); });
    seq([&] { return BoolToJSON(o, f, "error", s.error, alloc); });
    seq([&] { return StringToJSON(o, f, "error_string", s.error_string, alloc); });
    seq([&] { return BoolToJSON(o, f, "noaudio", s.noaudio, alloc); });
    seq([&] {
      return WriteList(o, f, "led", s.led.size(), "array", alloc,
                       [&](auto& v, size_t i, uint32_t) { return LedToValue(v, s.led[i], alloc); });
    });
    seq([&] { return LedFlagsTo(o, f, "led_error", s.led_error, alloc); });
    seq([&] { return LedTextsTo(o, f, "led_error_string", s.led_error_string, alloc); });
    seq([&] { return AudioSourceListToJSON(o, f, "audio_sources", s.audio_sources, alloc); });
    seq([&] { return BoolToJSON(o, f, "allow_source_select", s.allow_source_select, alloc); });
    seq([&] { return BoolToJSON(o, f, "adbreak_active", s.adbreak_active, alloc); });
    return seq.Take();
  });
}

template <typename Target>
CJsonResult StatusSettingsTo(Target& target, uint32_t flags, const char* name,
                             const LiveStatus& status, JsonAlloc& alloc) {
  return WriteRecordMember(target, flags, name, alloc, [&](auto& object, uint32_t f) {
    MemberSequence seq;
    seq([&] { return GeneralStatusTo(object, f, "general", status.general, alloc); });
    seq([&] { return MetadataStatusTo(object, f, "metadata", status.metadata, alloc); });
    seq([&] { return StreamStatusListTo(object, f, "stream", status.stream, alloc); });
    return seq.Take();
  });
}

template <typename Target>
CJsonResult LiveStatusTo(Target& target, uint32_t flags, const char* name, const LiveStatus& status,
                         JsonAlloc& alloc) {
  return WriteRecordMember(target, flags, name, alloc, [&](auto& object, uint32_t f) {
    return StatusSettingsTo(object, f, "settings", status, alloc);
  });
}

}  // namespace

CJsonResult LiveStatusToJSON(JsonValue& target, uint32_t flags, const char* name,
                             const LiveStatus& status, JsonAlloc& alloc) {
  return LiveStatusTo(target, flags, name, status, alloc);
}

CJsonResult StatusSettingsToJSON(JsonValue& target, uint32_t flags, const char* name,
                                 const LiveStatus& status, JsonAlloc& alloc) {
  return StatusSettingsTo(target, flags, name, status, alloc);
}

CJsonResult GeneralStatusToJSON(JsonValue& target, uint32_t flags, const char* name,
                                const GeneralStatus& s, JsonAlloc& alloc) {
  return GeneralStatusTo(target, flags, name, s, alloc);
}

CJsonResult MetadataStatusToJSON(JsonValue& target, uint32_t flags, const char* name,
                                 const MetadataStatus& s, JsonAlloc& alloc) {
  return MetadataStatusTo(target, flags, name, s, alloc);
}

CJsonResult StreamStatusListToJSON(JsonValue& target, uint32_t flags, const char* name,
                                   const std::array<StreamStatus, kStreamCount>& list,
                                   JsonAlloc& alloc) {
  return StreamStatusListTo(target, flags, name, list, alloc);
}

CJsonResult StreamStatusToJSON(JsonValue& value, const StreamStatus& s, uint32_t flags,
                               JsonAlloc& alloc) {
  return StreamStatusTo(value, s, flags, alloc);
}

CJsonResult LevelMeterToJSON(JsonValue& target, uint32_t flags, const char* name,
                             const LevelMeter& meter, const DoubleRange& range, JsonAlloc& alloc) {
  return LevelMeterTo(target, flags, name, meter, range, alloc);
}

CJsonResult MeterArrayToJSON(JsonValue& target, uint32_t flags, const char* name,
                             const std::array<double, 2>& levels, const DoubleRange& range,
                             JsonAlloc& alloc) {
  return MeterArrayTo(target, flags, name, levels, range, alloc);
}

CJsonResult LedToJSON(JsonValue& target, uint32_t flags, const char* name, int32_t led,
                      JsonAlloc& alloc) {
  return LedTo(target, flags, name, led, alloc);
}

CJsonResult LedFlagsToJSON(JsonValue& target, uint32_t flags, const char* name,
                           const std::array<bool, kStreamCount>& leds, JsonAlloc& alloc) {
  return LedFlagsTo(target, flags, name, leds, alloc);
}

CJsonResult LedTextsToJSON(JsonValue& target, uint32_t flags, const char* name,
                           const std::array<std::string, kStreamCount>& texts, JsonAlloc& alloc) {
  return LedTextsTo(target, flags, name, texts, alloc);
}

CJsonResult LiveStatusToJSON(JsonStream& target, uint32_t flags, const char* name,
                             const LiveStatus& status, JsonAlloc& alloc) {
  return LiveStatusTo(target, flags, name, status, alloc);
}

}  // namespace castplug
