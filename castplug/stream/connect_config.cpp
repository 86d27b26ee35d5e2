/*
 * Turns stream settings into the record handed to castio by walking the stream field table, whose
 * entries pair a settings member with its place in the record, if it has one. The builder fills
 * the record from one stream's own settings. The settling step starts from that result, fits the
 * bitrate to the encoder's range, overlays the members that belong to the working connection and
 * writes the codec's choices last. The comparison and the live copy walk the same table.
 */
#include "castplug/stream/connect_config.h"

#include <algorithm>
#include <type_traits>

#include "castplug/host/castio_binding.h"
#include "castplug/settings/protect.h"
#include "castplug/settings/stream_fields.h"

namespace castplug {

namespace {

// Tested at compile time because an entry without a record member has nothing to assign to, and
// the assignment would not compile for it.
template <typename F>
constexpr bool kInConnectRecord = !std::is_same_v<decltype(F::connect), NoConnectMember>;

// The settings member `value` as the connection record holds it. The builder copies a
// secret as it is; the worker passes only one that decrypted here.
template <typename F>
auto ConnectValueOf(const typename F::Type& value, bool worker) {
  using V = typename F::ValueKind;
  // The branches return different types, which works only because if constexpr drops those not
  // taken for this field.
  if constexpr (std::is_same_v<V, ProtocolCodeValue>) {
    return static_cast<int32_t>(CastioProtocolCode(value));
  } else if constexpr (std::is_same_v<V, EncoderCodeValue>) {
    return static_cast<int32_t>(CastioEncoderCode(value));
  } else if constexpr (std::is_same_v<V, SecretValue>) {
    return worker ? UsableSecret(value) : value;
  } else if constexpr (std::is_same_v<V, ServiceTypeTextValue>) {
    return std::string(ServiceTypeText(value));
  } else {
    return value;
  }
}

}  // namespace

const char* ServiceTypeText(int32_t value) {
  switch (value) {
    case 1:
      return "digital_radio";
    case 2:
      return "advanced_codec_digital_radio";
    case 3:
      return "digital_tv";
    case 4:
      return "mpeg2_digital_hdtv";
    case 5:
      return "advanced_codec_digital_sdtv ";
    case 6:
      return "advanced_codec_digital_hdtv ";
    // Other values give an empty text, not null, because ConnectValueOf builds a std::string from
    // the result.
    default:
      return "";
  }
}

// Trailing slashes go first: "live/" with index 2 gives "live_stream3", and a mount of only
// slashes gives "stream3".
std::string FollowerMount(const StreamSettings& master, uint64_t index) {
  std::string mount = master.mount;
  while (!mount.empty() && mount.back() == '/') mount.pop_back();
  const std::string own = "stream" + std::to_string(index + 1);
  return mount.empty() ? own : mount + "_" + own;
}

StreamConnectConfig BuildStreamConnectConfig(const StreamSettings& settings) {
  StreamConnectConfig config;
  ForEachStreamField([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (kInConnectRecord<F>) {
      if (f.from != ConnectFrom::kWorkingOnly) {
        config.*f.connect = ConnectValueOf<F>(settings.*f.member, false);
      }
    }
  });
  return config;
}

SettledConnectConfig SettleStreamConnectConfig(const StreamSettings& main,
                                               const StreamSettings* master,
                                               const EncoderChoice& choice, uint64_t index) {
  SettledConnectConfig out{BuildStreamConnectConfig(main)};
  // A negative bitrate counts as 0 before the cast, which would otherwise make it huge; it is then
  // raised to the encoder's minimum.
  uint32_t bps = static_cast<uint32_t>(std::max<int32_t>(main.bitrate, 0)) * 1000u;
  if (bps < choice.min_bps) {
    bps = choice.min_bps;
    out.bitrate_replaced = true;
  }
  // Checked after the minimum, so the upper bound has the last word. A setting of 128 gives
  // 128000, and with a maximum of 96000 it becomes 96000 and is flagged as replaced.
  if (choice.max_bps < bps) {
    bps = choice.max_bps;
    out.bitrate_replaced = true;
  }
  out.bps = bps;

  StreamConnectConfig& config = out.config;
  const StreamSettings& working = master != nullptr ? *master : main;
  ForEachStreamField([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (kInConnectRecord<F>) {
      // The builder already filled the kWorking members from main and they are overwritten here;
      // kWorkingOnly members get their value only here. Without a master both come from main, but
      // secrets still pass through UsableSecret.
      if (f.from == ConnectFrom::kWorking || f.from == ConnectFrom::kWorkingOnly) {
        config.*f.connect = ConnectValueOf<F>(working.*f.member, true);
      }
    }
  });
  // Runs after the walk, so the walk cannot overwrite the follower's name, and tests main because
  // the record may by now hold values from the master.
  if (master != nullptr && main.mount.empty()) config.mount = FollowerMount(*master, index);
  // Written after both walks so that no copied setting replaces the codec's choices. The bitrate
  // goes in as bits per second, unlike the kbit/s of the settings.
  config.samplerate = choice.samplerate;
  config.channel_mode = choice.channel_mode;
  config.bitrate = static_cast<int32_t>(bps);
  return out;
}

bool StreamSettingsEqual(const StreamSettings& a, const StreamSettings& b) {
  return AllStreamFields([&](const auto& f) { return a.*f.member == b.*f.member; });
}

void TakeLiveStreamMembers(StreamSettings& target, const StreamSettings& from) {
  ForEachStreamField([&](const auto& f) {
    // Other members keep the target's values, so a later comparison still finds the changes that
    // were not applied live.
    if (f.change == StreamChange::kLive) target.*f.member = from.*f.member;
  });
}

int StreamSettingsMemberCount() {
  return static_cast<int>(kStreamFieldCount);
}

}  // namespace castplug
