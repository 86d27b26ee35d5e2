// The application's own settings (administrator password, certificate and private key,
// two yes/no options) in the current user's key store, their form for the web page (every
// stored password shown only as the hidden placeholder), the administrator password check,
// the start-with-the-session entries, and the known processing and plug-in libraries.
//
// Threads: one ParametersManager lives for the whole run; its record is guarded by its own
// mutex, so the page bindings, the web-socket tasks and the device task may call it at once.
// SetAllParameters blocks until the device task takes DoUpdateParam (see there).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/winregistry/fields.h"
#include "process/procloader/procloader.h"
#include "tools/base/chan.h"
#include "tools/base/error.h"
#include "tools/crypto/crypto.h"

namespace parameters {

// The stored record; registry value name = field name.
struct Parameters {
  std::string SSLCertificate;
  crypto::PasswordEncrypted SSLPrivate;
  crypto::PasswordEncrypted AdminPassword;
  bool IsInstalled = false;  // not stored: set once the record was read from the store
  bool ShowStats = false;
  bool StartupCheckUpdate = true;

  static const auto& Fields() {
    static const auto table = reflect::MakeTable<Parameters>(
        "Parameters", reflect::Field("SSLCertificate", &Parameters::SSLCertificate),
        reflect::Field("SSLPrivate", &Parameters::SSLPrivate),
        reflect::Field("AdminPassword", &Parameters::AdminPassword),
        reflect::Field("IsInstalled", &Parameters::IsInstalled).Registry("-"),
        reflect::Field("ShowStats", &Parameters::ShowStats),
        reflect::Field("StartupCheckUpdate", &Parameters::StartupCheckUpdate).Default(true));
    return table;
  }
};

// The page's form: the two secrets travel as the hidden placeholder.
struct WebParameters {
  std::string SSLCertificate;
  crypto::WebPasswordEncryptedHidden SSLPrivate;
  crypto::WebPasswordEncryptedHidden AdminPassword;
  bool IsInstalled = false;
  bool ShowStats = false;
  bool StartupCheckUpdate = true;
};

// JSON with the members in field order; a stored secret is written as the placeholder.
std::string MarshalWebParameters(const WebParameters& w);
// Reads the page's JSON (member names without regard to case, unknown members ignored,
// absent members keep `into`'s values). A newly typed password becomes its cipher text.
base::Status UnmarshalWebParameters(std::string_view json, WebParameters& into);

// "invalid admin password".
const base::Error& ErrInvalidAdminPassword();
// "administrator password lost: set a new one in the window".
const base::Error& ErrAdminPasswordLost();

class ParametersManager {
 public:
  // `product`: the product descriptor's short name. Opens or creates the key
  // SOFTWARE\KELMOR\<product>.asio\parameters and loads it.
  explicit ParametersManager(std::string product);
  ParametersManager(const ParametersManager&) = delete;
  ParametersManager& operator=(const ParametersManager&) = delete;

  // "failed to laod configuration in registry"; values read before a failure stay.
  base::Status Load();
  // "failed to save configuration in registry"; always fails without a key.
  base::Status Save();
  Parameters GetAllParameters() const;
  // Stores p (memory, then the key), then sends one value on DoUpdateParam and waits until
  // the device task takes it, so readers woken by the signal see the new values. Returns
  // the save's error (the new values stay in memory).
  base::Status SetAllParameters(const Parameters& p);
  base::Result<WebParameters> GetAllWebParameters() const;
  // The placeholder keeps the stored secret; anything else (empty included) replaces it.
  base::Status SetAllWebParameters(const WebParameters& w);
  // None when `password` is the stored administrator password (cipher text, or the MD5
  // digest of older versions). Compared in constant time; the password is never logged.
  base::Status CheckAdmin(std::string_view password) const;
  bool HasAdminPassword() const;
  // True from a start on a damaged key (its administrator password could not be read)
  // until a new administrator password is set. The damaged file is kept aside and the
  // damage logged at ERROR when the manager is made.
  bool AdminPasswordLost() const;
  // The web sockets' login: asked while a password is stored or the stored one was lost.
  bool SocketLoginRequired() const;
  // CheckAdmin, except that no password passes while the stored one is lost.
  base::Status CheckSocketAdmin(std::string_view password) const;
  base::Chan<bool>& GetUpdateParam() { return DoUpdateParam; }

  bool HasKey() const { return reg_key.IsOpen(); }

 private:
  void KeepDamagedAside(const base::Error& damage);

  mutable std::mutex mu_;
  Parameters parameters;
  std::string product;
  registry::Key reg_key;
  bool admin_lost_ = false;
  base::Chan<bool> DoUpdateParam{0};
};

// Equal texts in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// Lower-case hexadecimal MD5 digest (32 characters).
std::string MD5Hex(std::string_view text);

// Start with the session: an XDG autostart file $XDG_CONFIG_HOME/autostart/<name>.desktop
// whose Exec line starts the running program minimised on a device: "<program>" -m -e
// "<device>", quoted by the desktop-entry rules so that no device name adds arguments.
class Autorun {
 public:
  bool HasAutoRun(std::string_view name) const;
  base::Status CreateAutorun(std::string_view name, std::string_view device) const;
  base::Status DeleteAutorun(std::string_view name) const;

  static std::string AutostartFolder();
  // The path of the entry; an error for a name that can not be a file name.
  static base::Result<std::string> EntryPath(std::string_view name);
};

// One argument of an Exec line: between double quotes with ", `, $ and \ escaped, "%"
// doubled, then escaped as a desktop-entry string value (\\ \n \t \r). Other control
// characters are refused.
base::Result<std::string> DesktopExecArg(std::string_view arg);
// The arguments of an Exec value, undoing both escapes (for checking entries).
base::Result<std::vector<std::string>> ParseDesktopExec(std::string_view value);

// The known processing and plug-in libraries, each loaded once for its name and version.
struct LibraryVersion {
  std::string Name;
  std::string Version;
};
const std::vector<procloader::Config>& KnownProcesses();
const std::vector<procloader::PluginConfig>& KnownPlugins();
std::vector<std::shared_ptr<procloader::Process>> GetProcessList();
std::vector<std::shared_ptr<procloader::Plugin>> GetPluginList();
std::vector<LibraryVersion> ProcessVersions();
std::vector<LibraryVersion> PluginVersions();

}  // namespace parameters
