// The SFTP store of the HLS uploader, through libssh (the build libavformat links, so that
// one libssh is in the process). The server's host key must be in the known-hosts file:
// an unknown or changed key refuses the connection. The user logs in with the stream's
// private key (RSA, ECDSA or Ed25519; the password is its pass-phrase) or else with the
// password.
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <cstdio>
#include <mutex>

#include "outside/castio/upload.h"

namespace castio {
namespace {

// Runs ssh_init once per process however many stores are made; call_once holds back a concurrent
// constructor until it has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// Holds one SSH session with one SFTP channel on it and reuses both from operation to operation.
// There is no lock, so calls must come one at a time. Aborted() is not consulted here, so
// AbortAt() does not cut an operation short.
class SftpStore final : public RemoteStore {
 public:
  explicit SftpStore(RemoteParams p) : p_(std::move(p)) {
    GlobalInit();
    std::string host = p_.host;
    const size_t at = host.find("://");
    if (at != std::string::npos) host = host.substr(at + 3);
    while (!host.empty() && host.back() == '/') host.pop_back();
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    host_ = host;
    port_ = p_.port != 0 ? p_.port : 22;
    where_ = host_ + ":" + std::to_string(port_);
  }
  ~SftpStore() override { Disconnect(); }

  // Serves the first connection and, through Reopen, later ones, hence the Disconnect at the
  // start. Each failure leaves sftp_ null, which is how Put, Rename and Remove know that they must
  // connect again. Error texts are built before Disconnect because ssh_get_error reads them from
  // the session.
  bool Open(std::string& error) override {
    Disconnect();
    if (p_.user.empty()) {
      error = "SFTP to " + where_ + " needs a user";
      return false;
    }
    session_ = ssh_new();
    if (session_ == nullptr) {
      error = "libssh: no session";
      return false;
    }
    const int port = int(port_);
    // ssh_options_set reads its values through untyped pointers, so the types matter: the time-out
    // must be a long (in seconds) and the config switch a bool.
    long timeout = 10;
    const bool no = false;
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);  // no ~/.ssh/config
    ssh_options_set(session_, SSH_OPTIONS_HOST, host_.c_str());
    ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session_, SSH_OPTIONS_USER, p_.user.c_str());
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    // With a file of the stream's own, the system-wide list is emptied too, so that a key listed
    // only there does not count. Otherwise libssh's default files apply.
    if (!p_.known_hosts.empty()) {
      ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, p_.known_hosts.c_str());
      ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    }
    if (ssh_connect(session_) != SSH_OK) {
      error = "can not connect to " + where_ + ": " + ssh_get_error(session_);
      Disconnect();
      return false;
    }
    // This check must stay ahead of Authenticate: no login is tried with a server whose key did
    // not match.
    switch (ssh_session_is_known_server(session_)) {
      case SSH_KNOWN_HOSTS_OK:
        break;
      case SSH_KNOWN_HOSTS_CHANGED:
        error = "the host key of " + where_ + " has changed: connection refused";
        Disconnect();
        return false;
      case SSH_KNOWN_HOSTS_OTHER:
        error = "the known-hosts file holds a key of another type for " + where_ +
                ": connection refused";
        Disconnect();
        return false;
      case SSH_KNOWN_HOSTS_UNKNOWN:
      case SSH_KNOWN_HOSTS_NOT_FOUND:
        error = "the host key of " + where_ + " is not in the known-hosts file: connection refused";
        Disconnect();
        return false;
      case SSH_KNOWN_HOSTS_ERROR:
      default:
        error = "can not check the host key of " + where_ + ": " + ssh_get_error(session_);
        Disconnect();
        return false;
    }
    if (!Authenticate(error)) {
      Disconnect();
      return false;
    }
    // sftp_init can fail with sftp_ already set; Disconnect then frees and clears it, so no later
    // call uses a half-open channel.
    sftp_ = sftp_new(session_);
    if (sftp_ == nullptr || sftp_init(sftp_) != SSH_OK) {
      error = "no SFTP on " + where_ + ": " + ssh_get_error(session_);
      Disconnect();
      return false;
    }
    // "." stands for the login folder. sftp_stat follows links, so a link to a folder passes as
    // well.
    const std::string folder = p_.folder.empty() ? "." : p_.folder;
    sftp_attributes st = sftp_stat(sftp_, folder.c_str());
    const bool dir = st != nullptr && st->type == SSH_FILEXFER_TYPE_DIRECTORY;
    if (st != nullptr) sftp_attributes_free(st);
    if (!dir) {
      error = "the remote folder \"" + folder + "\" does not exist on " + where_;
      Disconnect();
      return false;
    }
    return true;
  }

  bool Put(const std::string& name, const std::filesystem::path& local,
           std::string& error) override {
    if (sftp_ == nullptr && !Reopen(error)) return false;
    FILE* f = std::fopen(local.c_str(), "rb");
    if (f == nullptr) {
      error = "can not read " + local.filename().string();
      return false;
    }
    const std::string path = Path(name);
    // O_TRUNC lets a repeated upload replace whatever an earlier, broken one left under the same
    // name.
    sftp_file file = sftp_open(sftp_, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = file != nullptr;
    char buffer[32768];
    // Goes up in blocks of at most 32768 bytes: a file of 70000 goes as 32768, 32768 and 4464,
    // then a read of 0 ends the loop. A write that takes fewer bytes than were read counts as a
    // failure.
    while (ok) {
      const size_t n = std::fread(buffer, 1, sizeof buffer, f);
      if (n == 0) break;
      ok = sftp_write(file, buffer, n) == ssize_t(n);
    }
    std::fclose(f);
    // The server may report a failed write only at the close, so its result counts too.
    if (file != nullptr && sftp_close(file) != SSH_OK) ok = false;
    if (!ok) return Failed("upload of " + name + " to " + where_ + " failed", error);
    return true;
  }

  bool Rename(const std::string& from, const std::string& to, std::string& error) override {
    if (sftp_ == nullptr && !Reopen(error)) return false;
    const std::string a = Path(from), b = Path(to);
    if (sftp_rename(sftp_, a.c_str(), b.c_str()) == SSH_OK) return true;
    // A server without POSIX rename refuses to replace: remove the old file first.
    sftp_unlink(sftp_, b.c_str());
    // The unlink's result is ignored, as the target may not exist; this second rename decides.
    if (sftp_rename(sftp_, a.c_str(), b.c_str()) == SSH_OK) return true;
    return Failed("rename of " + from + " to " + to + " on " + where_ + " failed", error);
  }

  bool Remove(const std::string& name, std::string& error) override {
    if (sftp_ == nullptr && !Reopen(error)) return false;
    const std::string path = Path(name);
    if (sftp_unlink(sftp_, path.c_str()) == SSH_OK) return true;
    // Lets a delete that is repeated after a lost reply succeed.
    if (sftp_get_error(sftp_) == SSH_FX_NO_SUCH_FILE) return true;  // already gone
    return Failed("delete of " + name + " on " + where_ + " failed", error);
  }

 private:
  // A private key rules out the password login: the password then only unlocks the key and is not
  // sent, and a refused key does not fall back to it. With no callback given, an encrypted key
  // without a pass-phrase fails to import.
  bool Authenticate(std::string& error) {
    if (!p_.private_key.empty()) {
      ssh_key key = nullptr;
      const char* phrase = p_.password.empty() ? nullptr : p_.password.c_str();
      if (ssh_pki_import_privkey_base64(p_.private_key.c_str(), phrase, nullptr, nullptr, &key) !=
          SSH_OK) {
        error = "the private key can not be read (RSA, ECDSA or Ed25519 in PEM or OpenSSH form)";
        return false;
      }
      const int rc = ssh_userauth_publickey(session_, nullptr, key);
      ssh_key_free(key);
      if (rc != SSH_AUTH_SUCCESS) {
        error = "the key of user " + p_.user + " was refused by " + where_;
        return false;
      }
      return true;
    }
    // Any result but full success is a refusal, also SSH_AUTH_PARTIAL, where the server asks for a
    // further method.
    if (ssh_userauth_password(session_, nullptr, p_.password.c_str()) != SSH_AUTH_SUCCESS) {
      error = "the password of user " + p_.user + " was refused by " + where_;
      return false;
    }
    return true;
  }

  // After a lost connection the next operation connects again.
  bool Reopen(std::string& error) { return Open(error); }

  // Returns false so that callers can return it directly. The connection is dropped only when it
  // is dead: after "permission denied" on a live session the next operation reuses it, after a
  // lost one it finds sftp_ null and reopens.
  bool Failed(const std::string& what, std::string& error) {
    const int code = sftp_ != nullptr ? sftp_get_error(sftp_) : -1;
    error = what;
    if (code == SSH_FX_NO_SUCH_FILE) {
      error += ": no such file or folder";
    } else if (code == SSH_FX_PERMISSION_DENIED) {
      error += ": permission denied";
    } else if (session_ != nullptr) {
      error += std::string(": ") + ssh_get_error(session_);
    }
    if (session_ == nullptr || !ssh_is_connected(session_)) Disconnect();
    return false;
  }

  std::string Path(const std::string& name) const {
    return p_.folder.empty() ? name : p_.folder + "/" + name;
  }

  // The SFTP channel runs over the session, so it is freed first. Clearing both pointers makes a
  // second call harmless.
  void Disconnect() {
    if (sftp_ != nullptr) sftp_free(sftp_);
    sftp_ = nullptr;
    if (session_ != nullptr) {
      if (ssh_is_connected(session_)) ssh_disconnect(session_);
      ssh_free(session_);
    }
    session_ = nullptr;
  }

  RemoteParams p_;
  std::string host_;
  uint32_t port_ = 22;
  std::string where_;
  // Between calls both pointers are set or both are null.
  ssh_session session_ = nullptr;
  sftp_session sftp_ = nullptr;
};

}  // namespace

// Makes no connection yet; that is left to Open.
std::unique_ptr<RemoteStore> MakeSftpStore(const RemoteParams& params) {
  return std::make_unique<SftpStore>(params);
}

}  // namespace castio
