#include "castplug/stream/connect_config.h"

#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "castplug/settings/settings_json.h"

namespace castplug {

namespace {

// 21 protocol codes 1..21, three unused, then the 17 encoder codes 0..16.
constexpr std::array<int32_t, 41> kCastioCodes = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
    0, 0, 0, 0, 1, 2, 3, 4, 5, 6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16};
constexpr int32_t kProtocolCount = 21;
constexpr int32_t kEncoderBase = 24;
constexpr int32_t kEncoderCount = 17;

using FieldPtr = std::variant<const bool*, const int32_t*, const double*, const std::string*>;

// Collects the address of every member in table order.
struct CollectMembers {
  std::vector<FieldPtr> fields;
  template <typename... A>
  void Bool(const char*, const bool& f, const A&...) {
    fields.emplace_back(&f);
  }
  template <typename... A>
  void Int(const char*, const int32_t& f, const A&...) {
    fields.emplace_back(&f);
  }
  template <typename... A>
  void Enum(const char*, const int32_t& f, const A&...) {
    fields.emplace_back(&f);
  }
  template <typename... A>
  void Double(const char*, const double& f, const A&...) {
    fields.emplace_back(&f);
  }
  void Text(const char*, const std::string& f) { fields.emplace_back(&f); }
  void Hidden(const char*, const std::string& f) { fields.emplace_back(&f); }
};

std::vector<FieldPtr> MembersOf(const StreamSettings& s) {
  CollectMembers c;
  VisitStreamSettings(s, c);
  return std::move(c.fields);
}

using ConfigField = std::variant<bool StreamConnectConfig::*, int32_t StreamConnectConfig::*,
                                 double StreamConnectConfig::*, std::string StreamConnectConfig::*>;

struct CopiedMember {
  std::string_view name;
  ConfigField field;
};

// Settings members the builder copies, by member name, into the connection record.
const CopiedMember kCopied[] = {
    {"host", &StreamConnectConfig::host},
    {"port", &StreamConnectConfig::port},
    {"mount", &StreamConnectConfig::mount},
    {"user", &StreamConnectConfig::user},
    {"password", &StreamConnectConfig::password},
    {"srcaddr", &StreamConnectConfig::srcaddr},
    {"bitrate", &StreamConnectConfig::bitrate},
    {"samplerate", &StreamConnectConfig::samplerate},
    {"stereomode", &StreamConnectConfig::channel_mode},
    {"highquality", &StreamConnectConfig::highquality},
    {"bitreservoir", &StreamConnectConfig::bitreservoir},
    {"cutoff", &StreamConnectConfig::cutoff},
    {"safety_clipper", &StreamConnectConfig::safety_clipper},
    {"name", &StreamConnectConfig::name},
    {"description", &StreamConnectConfig::description},
    {"genre", &StreamConnectConfig::genre},
    {"url", &StreamConnectConfig::url},
    {"pubstream", &StreamConnectConfig::pubstream},
    {"fragment_time", &StreamConnectConfig::fragment_time},
    {"fragment_count", &StreamConnectConfig::fragment_count},
    {"payload_type", &StreamConnectConfig::payload_type},
    {"payload_size", &StreamConnectConfig::payload_size},
    {"ttl", &StreamConnectConfig::ttl},
    {"feckind", &StreamConnectConfig::feckind},
    {"fecmode", &StreamConnectConfig::fecmode},
    {"fec_row_d", &StreamConnectConfig::fec_row_d},
    {"fec_col_l", &StreamConnectConfig::fec_col_l},
    {"sshprivkey", &StreamConnectConfig::sshprivkey},
    {"adbreak_copyright", &StreamConnectConfig::adbreak_copyright},
};

struct FillConfig {
  StreamConnectConfig& config;

  const CopiedMember* Find(std::string_view name) const {
    for (const CopiedMember& m : kCopied) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }
  template <typename T>
  void Copy(const char* name, const T& value) {
    const CopiedMember* m = Find(name);
    if (m == nullptr) return;
    if (auto* field = std::get_if<T StreamConnectConfig::*>(&m->field)) config.*(*field) = value;
  }
  template <typename... A>
  void Bool(const char* n, const bool& f, const A&...) {
    Copy(n, f);
  }
  template <typename... A>
  void Int(const char* n, const int32_t& f, const A&...) {
    Copy(n, f);
  }
  template <typename... A>
  void Enum(const char* n, const int32_t& f, const A&...) {
    const std::string_view name(n);
    if (name == "protocol") {
      config.protocol = CastioProtocolCodeOf(f);
    } else if (name == "encoder") {
      config.encoder = CastioEncoderCodeOf(f);
    } else {
      Copy(n, f);
    }
  }
  template <typename... A>
  void Double(const char* n, const double& f, const A&...) {
    Copy(n, f);
  }
  void Text(const char* n, const std::string& f) { Copy(n, f); }
  void Hidden(const char* n, const std::string& f) { Copy(n, f); }
};

}  // namespace

int32_t CastioProtocolCodeOf(int32_t protocol) {
  if (protocol < 0 || protocol >= kProtocolCount) return 0;
  return kCastioCodes[static_cast<size_t>(protocol)];
}

int32_t CastioEncoderCodeOf(int32_t encoder) {
  if (encoder < 0 || encoder >= kEncoderCount) return 0;
  return kCastioCodes[static_cast<size_t>(kEncoderBase + encoder)];
}

StreamConnectConfig BuildStreamConnectConfig(const StreamSettings& settings) {
  StreamConnectConfig config;
  FillConfig fill{config};
  VisitStreamSettings(settings, fill);
  return config;
}

bool StreamSettingsEqual(const StreamSettings& a, const StreamSettings& b) {
  const std::vector<FieldPtr> ma = MembersOf(a);
  const std::vector<FieldPtr> mb = MembersOf(b);
  for (size_t i = 0; i < ma.size(); ++i) {
    const bool same = std::visit(
        [&](auto* pa) {
          using P = decltype(pa);
          return *pa == *std::get<P>(mb[i]);
        },
        ma[i]);
    if (!same) return false;
  }
  return true;
}

void TakeLiveStreamMembers(StreamSettings& target, const StreamSettings& from) {
  target.adaptive = from.adaptive;
  target.gain = from.gain;
  target.safety_clipper = from.safety_clipper;
  target.adbreak_copyright = from.adbreak_copyright;
}

int StreamSettingsMemberCount() {
  StreamSettings s;
  return static_cast<int>(MembersOf(s).size());
}

}  // namespace castplug
