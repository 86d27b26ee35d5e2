/*
 * Holds the application's settings in memory and in a registry key, checks the administrator
 * password, and lists the processing and plug-in libraries that load. The constructor fills the
 * record from the key; edits go through SetAllParameters, which updates memory, saves, and then
 * signals DoUpdateParam. The page's form is a copy of the record that goes out through
 * MarshalWebParameters and comes back through UnmarshalWebParameters and SetAllWebParameters. A
 * damaged key sets admin_lost_, which keeps socket logins refused until a new password is set. The
 * library lists sit apart in their own maps with their own mutex.
 */
#include "qor/parameters/parameters.h"

#include <openssl/evp.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>

#include "platform/winregistry/winregistry.h"
#include "tools/base/format.h"
#include "tools/json/member.h"
#include "tools/plog/log.h"

namespace parameters {

namespace {

const base::Error& ErrLoad() {
  static const base::Error e = base::Error::New("failed to laod configuration in registry");
  return e;
}
const base::Error& ErrSave() {
  static const base::Error e = base::Error::New("failed to save configuration in registry");
  return e;
}

using jsonutil::Member;

}  // namespace

const base::Error& ErrInvalidAdminPassword() {
  static const base::Error e = base::Error::New("invalid admin password");
  return e;
}

const base::Error& ErrAdminPasswordLost() {
  static const base::Error e =
      base::Error::New("administrator password lost: set a new one in the window");
  return e;
}

std::string MarshalWebParameters(const WebParameters& w) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> wr(buf);
  auto secret = [&](const crypto::WebPasswordEncryptedHidden& s) {
    auto text = s.MarshalText();
    const std::string v = text ? *text : std::string();
    wr.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
  };
  wr.StartObject();
  wr.Key("SSLCertificate");
  wr.String(w.SSLCertificate.data(), static_cast<rapidjson::SizeType>(w.SSLCertificate.size()));
  wr.Key("SSLPrivate");
  secret(w.SSLPrivate);
  wr.Key("AdminPassword");
  secret(w.AdminPassword);
  wr.Key("IsInstalled");
  wr.Bool(w.IsInstalled);
  wr.Key("ShowStats");
  wr.Bool(w.ShowStats);
  wr.Key("StartupCheckUpdate");
  wr.Bool(w.StartupCheckUpdate);
  wr.EndObject();
  return buf.GetString();
}

// Members are taken over one by one as they pass their checks, so a failure can leave into half
// changed: with a good SSLCertificate and the number 5 as AdminPassword, the certificate is
// already replaced. Use into only after success.
base::Status UnmarshalWebParameters(std::string_view json, WebParameters& into) {
  rapidjson::Document doc;
  // The iterative parser keeps its stack on the heap, so deeply nested input does not use up the
  // call stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
  if (doc.HasParseError()) {
    return base::Fail(base::Error::New(
        base::Format("invalid parameters: %s at %d",
                     rapidjson::GetParseError_En(doc.GetParseError()), doc.GetErrorOffset())));
  }
  if (!doc.IsObject()) return base::Fail(base::Error::New("invalid parameters: not an object"));
  auto type_error = [](std::string_view name) {
    return base::Fail(base::Error::New(base::Format("invalid parameters: member %s", name)));
  };
  if (const auto* v = Member(doc, "SSLCertificate")) {
    if (!v->IsString()) return type_error("SSLCertificate");
    into.SSLCertificate.assign(v->GetString(), v->GetStringLength());
  }
  // Pairs of name and member pointer let one body check both secrets; UnmarshalText's own error is
  // passed on unchanged.
  for (auto [name, field] : {std::pair{"SSLPrivate", &WebParameters::SSLPrivate},
                             std::pair{"AdminPassword", &WebParameters::AdminPassword}}) {
    if (const auto* v = Member(doc, name)) {
      if (!v->IsString()) return type_error(name);
      if (auto st = (into.*field).UnmarshalText({v->GetString(), v->GetStringLength()}); !st) {
        return st;
      }
    }
  }
  for (auto [name, field] : {std::pair{"IsInstalled", &WebParameters::IsInstalled},
                             std::pair{"ShowStats", &WebParameters::ShowStats},
                             std::pair{"StartupCheckUpdate", &WebParameters::StartupCheckUpdate}}) {
    if (const auto* v = Member(doc, name)) {
      if (!v->IsBool()) return type_error(name);
      into.*field = v->GetBool();
    }
  }
  return {};
}

namespace {
// Beside the values of a key that was found damaged: the administrator password is lost
// until a new one is set, in this run and every later one.
constexpr std::string_view kPasswordLostMarker = "AdminPasswordLost";
}  // namespace

// Runs without the lock, since no other thread can know the object yet. Three ways lead on from
// the key: it opens and is loaded, it does not exist and is created with the defaults in memory,
// or it fails otherwise and reg_key stays closed, after which Load and Save report errors.
ParametersManager::ParametersManager(std::string product_name) : product(std::move(product_name)) {
  reflect::ApplyDefaults(parameters);
  const std::string path = "SOFTWARE\\KELMOR\\" + product + ".asio\\parameters";
  const registry::Key root = registry::Key::CurrentUser();
  auto key = root.Open(path, registry::KEY_READ | registry::KEY_WRITE);
  if (key) {
    reg_key = *key;
    auto st = winregistry::load(reg_key, &parameters);
    if (st) {
      parameters.IsInstalled = true;
      auto marker = reg_key.GetIntegerValue(kPasswordLostMarker);
      if (marker && marker->value != 0) {
        admin_lost_ = true;
        plog::Error(
            "Parameters: the administrator password of HKEY_CURRENT_USER\\%s was lost with a "
            "damaged key; the web sockets accept no login until a new one is set",
            reg_key.Path());
      }
    } else if (IsError(st.error(), registry::ErrDamaged())) {
      KeepDamagedAside(st.error());
    }
    return;
  }
  if (!IsError(key.error(), registry::ErrNotExist())) return;
  auto created = root.Create(path, registry::KEY_READ | registry::KEY_WRITE);
  if (!created) {
    std::fprintf(stderr, "Faile to create key %s\n", created.error().Message().c_str());
    return;
  }
  // IsInstalled stays false on this path, which is how a first start differs from a later one.
  reg_key = created->key;
}

void ParametersManager::KeepDamagedAside(const base::Error& damage) {
  // Nothing of a damaged key can be trusted, the administrator password least: it reads as
  // none, so the sockets stay locked (SocketLoginRequired) until a new one is set.
  parameters = Parameters();
  reflect::ApplyDefaults(parameters);
  admin_lost_ = true;
  // The damaged file goes aside before the marker is written, so the marker ends up in the values
  // that the next start loads.
  auto aside = reg_key.KeepDamagedAside();
  if (auto st = reg_key.SetDWordValue(kPasswordLostMarker, 1); !st) {
    plog::Error("Parameters: can not keep the lost password's marker: %v", st.error());
  }
  plog::Error(
      "Parameters: the key HKEY_CURRENT_USER\\%s is damaged (%v); %s. The administrator "
      "password is lost: the web sockets accept no login until a new one is set",
      reg_key.Path(), damage,
      aside ? "kept aside as " + *aside : "could not keep it aside: " + aside.error().Message());
}

base::Status ParametersManager::Load() {
  std::lock_guard lock(mu_);
  if (!reg_key.IsOpen()) return base::Fail(ErrLoad());
  if (!winregistry::load(reg_key, &parameters)) return base::Fail(ErrLoad());
  parameters.IsInstalled = true;
  return {};
}

base::Status ParametersManager::Save() {
  // The copy is taken before the lock: GetAllParameters locks mu_ itself, and a std::mutex must
  // not be locked twice by one thread.
  Parameters copy = GetAllParameters();
  std::lock_guard lock(mu_);
  if (!reg_key.IsOpen() || !winregistry::save(reg_key, copy)) return base::Fail(ErrSave());
  return {};
}

Parameters ParametersManager::GetAllParameters() const {
  std::lock_guard lock(mu_);
  return parameters;
}

base::Status ParametersManager::SetAllParameters(const Parameters& p) {
  // The device task answers the signal by telling the window and the remote pages to read
  // the parameters again, so the new values are in place before it is raised.
  base::Status saved;
  {
    // This block ends before the signal so that mu_ is free by then. Memory and key are written
    // under one lock, so two callers can not store one record and keep the other in memory.
    std::lock_guard lock(mu_);
    parameters = p;
    if (!reg_key.IsOpen() || !winregistry::save(reg_key, parameters)) saved = base::Fail(ErrSave());
    // The marker goes once the new password is stored; a failed save keeps it, so a later
    // start is still locked rather than open.
    if (admin_lost_ && !parameters.AdminPassword.empty()) {
      admin_lost_ = false;
      if (saved && reg_key.IsOpen()) {
        if (auto st = reg_key.DeleteValue(kPasswordLostMarker); !st) {
          plog::Error("Parameters: can not remove the lost password's marker: %v", st.error());
        }
      }
    }
  }
  // Blocks until the device task receives. Sent with mu_ held, it would hang if that task were
  // waiting in GetAllParameters instead of in Recv.
  DoUpdateParam.Send(true);
  return saved;
}

base::Result<WebParameters> ParametersManager::GetAllWebParameters() const {
  const Parameters p = GetAllParameters();
  WebParameters w;
  w.SSLCertificate = p.SSLCertificate;
  w.SSLPrivate = crypto::WebPasswordEncryptedHidden(std::string(p.SSLPrivate));
  w.AdminPassword = crypto::WebPasswordEncryptedHidden(std::string(p.AdminPassword));
  w.IsInstalled = p.IsInstalled;
  w.ShowStats = p.ShowStats;
  w.StartupCheckUpdate = p.StartupCheckUpdate;
  return w;
}

base::Status ParametersManager::SetAllWebParameters(const WebParameters& w) {
  // Starting from the stored record is what keeps a secret whose field came back as the
  // placeholder.
  Parameters p = GetAllParameters();
  // UnmarshalText has already enciphered a typed password, so the text is stored without another
  // Encrypt. An empty one is not hidden and clears the stored password.
  if (!w.AdminPassword.IsHidden())
    p.AdminPassword = crypto::PasswordEncrypted(std::string(w.AdminPassword));
  if (!w.SSLPrivate.IsHidden()) p.SSLPrivate = crypto::PasswordEncrypted(std::string(w.SSLPrivate));
  p.SSLCertificate = w.SSLCertificate;
  p.IsInstalled = w.IsInstalled;
  p.ShowStats = w.ShowStats;
  p.StartupCheckUpdate = w.StartupCheckUpdate;
  return SetAllParameters(p);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Every byte of the longer text is looked at whatever the content, so the time says
  // nothing about where the texts differ.
  const size_t n = std::max(a.size(), b.size());
  // Different lengths must count by themselves: the shorter text is padded with zeros below, so
  // "a" and "a" plus a zero byte would otherwise compare equal.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

std::string MD5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xd4 gives d, then 4. MD5's 16 bytes make 32 characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Enciphers the given password and compares it with the stored text, so it relies on Encrypt
// giving the same result for the same password each time. Decrypt is called only to learn which
// form is stored; its plain text is not compared.
base::Status ParametersManager::CheckAdmin(std::string_view password) const {
  const std::string stored = GetAllParameters().AdminPassword;
  std::string candidate;
  auto plain = crypto::Decrypt(stored);
  if (!plain) {
    // Only ErrNotEncrypted means an old digest. Any other deciphering error goes to the caller,
    // who can tell it from a wrong password.
    if (!IsError(plain.error(), crypto::ErrNotEncrypted())) return base::Fail(plain.error());
    // Older versions stored the digest of the password.
    candidate = MD5Hex(password);
  } else {
    auto cipher = crypto::Encrypt(password);
    if (!cipher) return base::Fail(cipher.error());
    candidate = std::move(*cipher);
  }
  if (!ConstantTimeEqual(candidate, stored)) return base::Fail(ErrInvalidAdminPassword());
  return {};
}

bool ParametersManager::HasAdminPassword() const {
  std::lock_guard lock(mu_);
  return !parameters.AdminPassword.empty();
}

bool ParametersManager::AdminPasswordLost() const {
  std::lock_guard lock(mu_);
  return admin_lost_;
}

bool ParametersManager::SocketLoginRequired() const {
  // Both conditions are read under one lock, so a SetAllParameters that stores a new password and
  // clears admin_lost_ is seen whole.
  std::lock_guard lock(mu_);
  return admin_lost_ || !parameters.AdminPassword.empty();
}

base::Status ParametersManager::CheckSocketAdmin(std::string_view password) const {
  // Asked first because a lost password is held as an empty one, and CheckAdmin accepts an empty
  // password when none is stored.
  if (AdminPasswordLost()) return base::Fail(ErrAdminPasswordLost());
  return CheckAdmin(password);
}

// Known libraries ------------------------------------------------------------------------

const std::vector<procloader::Config>& KnownProcesses() {
  static const std::vector<procloader::Config> rows = {
      {"R7.ZQ", "kelmor.r7.varno", "varnor7_", "r7"},
      {"Qualdor.ZQ", "kelmor.qualdor.zq", "qualdor_", "qualdor"},
      {"QualdorFM.ZQ", "kelmor.qualdorfm.zq", "qualdorfm_", "qualdorfm"},
      {"Tallecho.ZQ", "kelmor.tallecho.zq", "tallecho_", "tallecho"},
      {"Vextor.ZQ", "kelmor.vextor.zq", "vextor_", "vextor"},
  };
  return rows;
}

const std::vector<procloader::PluginConfig>& KnownPlugins() {
  static const std::vector<procloader::PluginConfig> rows = {
      {"Wavetag.ZQ", "wmplug", "kantar"},
      {"Tarvel.ZQ", "castplug", "stream"},
  };
  return rows;
}

namespace {

// One mutex guards both maps. Being ordered by name, they return Qualdor.ZQ before R7.ZQ although
// the table lists R7.ZQ first.
struct KnownMaps {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<procloader::Process>> processes;
  std::map<std::string, std::shared_ptr<procloader::Plugin>> plugins;
};
KnownMaps& Known() {
  static KnownMaps maps;
  return maps;
}

}  // namespace

std::vector<std::shared_ptr<procloader::Process>> GetProcessList() {
  KnownMaps& k = Known();
  std::lock_guard lock(k.mu);
  // An empty map means nothing has loaded so far, so each call tries all rows again. Once one
  // library is in, rows that failed are not tried again.
  if (k.processes.empty()) {
    for (const procloader::Config& row : KnownProcesses()) {
      auto p = procloader::Load(row);
      if (!p) {
        plog::Verbose("Can not load process %s: %v", row.Name, p.error());
        continue;
      }
      std::shared_ptr<procloader::Process> process(std::move(*p));
      k.processes[row.Name] = process;
      plog::Verbose("Loaded process %s", row.Name);
      process->SetLogSeverity(plog::GetSeverity());
      process->RegisterLogger(procloader::NewLevelLogger());
    }
    // "no known process can be loaded": the list is then empty, and nobody logs it.
  }
  std::vector<std::shared_ptr<procloader::Process>> out;
  for (auto& [name, p] : k.processes) out.push_back(p);
  return out;
}

std::vector<std::shared_ptr<procloader::Plugin>> GetPluginList() {
  KnownMaps& k = Known();
  std::lock_guard lock(k.mu);
  if (k.plugins.empty()) {
    for (const procloader::PluginConfig& row : KnownPlugins()) {
      auto p = procloader::LoadPlugin(row);
      if (!p) {
        plog::Verbose5("Can not load plugin %s: %v", row.Name, p.error());
        continue;
      }
      k.plugins[row.Name] = std::shared_ptr<procloader::Plugin>(std::move(*p));
      plog::Verbose3("Loaded plugin %s", row.Name);
    }
  }
  std::vector<std::shared_ptr<procloader::Plugin>> out;
  for (auto& [name, p] : k.plugins) out.push_back(p);
  return out;
}

std::vector<LibraryVersion> ProcessVersions() {
  std::vector<LibraryVersion> out;
  // A library that did not load has no row here, so the result can be shorter than KnownProcesses.
  for (const auto& p : GetProcessList()) out.push_back({p->GetName(), p->GetVersion()});
  return out;
}

std::vector<LibraryVersion> PluginVersions() {
  std::vector<LibraryVersion> out;
  for (const auto& p : GetPluginList()) out.push_back({p->GetName(), p->GetVersion()});
  return out;
}

}  // namespace parameters
