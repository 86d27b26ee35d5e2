// The FTP store of the HLS uploader, through libcurl: a refused transfer (a 553, a full
// disk) is an error, unlike FFmpeg's own ftp output. One easy handle keeps the control
// connection between operations. Credentials go through CURLOPT_USERNAME/PASSWORD, never
// into a URL, and libcurl's error texts carry neither; the login goes over TLS where the
// server offers it.
#include <curl/curl.h>

#include <cstdio>
#include <mutex>

#include "outside/castio/upload.h"

namespace castio {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class FtpStore final : public RemoteStore {
 public:
  explicit FtpStore(RemoteParams p) : p_(std::move(p)) {
    GlobalInit();
    curl_ = curl_easy_init();
    std::string host = p_.host;
    const size_t at = host.find("://");
    if (at != std::string::npos) host = host.substr(at + 3);
    while (!host.empty() && host.back() == '/') host.pop_back();
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    base_ = "ftp://" + host + ":" + std::to_string(p_.port != 0 ? p_.port : 21) + "/";
    if (!p_.folder.empty()) base_ += p_.folder + "/";
    where_ = host + (p_.folder.empty() ? std::string() : " folder \"" + p_.folder + "\"");
  }
  ~FtpStore() override {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }

  bool Open(std::string& error) override {
    if (curl_ == nullptr) {
      error = "libcurl: no handle";
      return false;
    }
    // Entering the folder is the check that it exists.
    Setup(base_);
    curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    return Perform("can not enter the remote folder of " + where_, error);
  }

  bool Put(const std::string& name, const std::filesystem::path& local,
           std::string& error) override {
    FILE* f = std::fopen(local.c_str(), "rb");
    if (f == nullptr) {
      error = "can not read " + local.filename().string();
      return false;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(local, ec);
    Setup(base_ + name);
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl_, CURLOPT_READDATA, f);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &Read);
    curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, curl_off_t(ec ? 0 : size));
    const bool ok = Perform("upload of " + name + " to " + where_ + " failed", error);
    std::fclose(f);
    return ok;
  }

  bool Rename(const std::string& from, const std::string& to, std::string& error) override {
    return Commands({"RNFR " + from, "RNTO " + to},
                    "rename of " + from + " to " + to + " on " + where_ + " failed", error);
  }

  bool Remove(const std::string& name, std::string& error) override {
    return Commands({"DELE " + name}, "delete of " + name + " on " + where_ + " failed", error);
  }

 private:
  static size_t Read(char* buffer, size_t size, size_t count, void* user) {
    return std::fread(buffer, size, count, static_cast<FILE*>(user));
  }
  static size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }
  // libcurl asks at least once a second, also while it waits for the server.
  static int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<FtpStore*>(self)->Aborted() ? 1 : 0;
  }

  void Setup(const std::string& url) {
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "ftp");
    // TLS when the server offers it (AUTH TLS, certificate checked), so that the login
    // is not sent in clear to a server that could protect it.
    curl_easy_setopt(curl_, CURLOPT_USE_SSL, long(CURLUSESSL_TRY));
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl_, CURLOPT_FTP_RESPONSE_TIMEOUT, 10L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &Progress);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf_);
    errbuf_[0] = 0;
    if (!p_.user.empty()) {
      curl_easy_setopt(curl_, CURLOPT_USERNAME, p_.user.c_str());
      curl_easy_setopt(curl_, CURLOPT_PASSWORD, p_.password.c_str());
    }
  }

  bool Commands(const std::vector<std::string>& commands, const std::string& what,
                std::string& error) {
    Setup(base_);
    curl_slist* list = nullptr;
    for (const std::string& c : commands) list = curl_slist_append(list, c.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl_, CURLOPT_QUOTE, list);
    const bool ok = Perform(what, error);
    curl_easy_setopt(curl_, CURLOPT_QUOTE, nullptr);
    curl_slist_free_all(list);
    return ok;
  }

  bool Perform(const std::string& what, std::string& error) {
    const CURLcode rc = curl_easy_perform(curl_);
    if (rc == CURLE_OK) return true;
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    error = what + ": " + (errbuf_[0] != 0 ? errbuf_ : curl_easy_strerror(rc));
    if (code != 0) error += " (server reply " + std::to_string(code) + ")";
    return false;
  }

  RemoteParams p_;
  CURL* curl_ = nullptr;
  std::string base_;
  std::string where_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace

std::unique_ptr<RemoteStore> MakeFtpStore(const RemoteParams& params) {
  return std::make_unique<FtpStore>(params);
}

}  // namespace castio
