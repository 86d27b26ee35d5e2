#include "castplug/settings/protect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "tools/base/sys.h"

namespace castplug {

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

std::mutex g_key_mutex;
std::optional<std::array<unsigned char, kKeyBytes>> g_key;

// Empty when the user has no configuration folder: then there is no key.
std::filesystem::path KeyPath() {
  const std::string base = base::UserConfigHome();
  if (base.empty()) return {};
  return std::filesystem::path(base) / "KELMOR" / "castplug-protect.key";
}

// Only a regular file of the user's own that no one else may read or write is the key:
// another local user could otherwise plant one and read every secret protected with it.
bool ReadKey(const std::filesystem::path& path, std::array<unsigned char, kKeyBytes>& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  const bool private_file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                            st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
  const ssize_t n = private_file ? ::read(fd, key.data(), key.size()) : -1;
  ::close(fd);
  return n == static_cast<ssize_t>(key.size());
}

// The key's folder, made private when it is new; false when it can not be made.
bool MakeKeyFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool Present(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Makes the key file with random bytes; written to a temporary file of mode 0600
// and linked into place, so that two processes racing agree on one key.
bool CreateKey(const std::filesystem::path& path, std::array<unsigned char, kKeyBytes>& key) {
  if (!MakeKeyFolder(path.parent_path())) return false;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return false;
  const std::filesystem::path tmp = path.string() + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written =
      ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return false;
  }
  // link() fails when another process was first: then its key counts.
  const bool linked = ::link(tmp.c_str(), path.c_str()) == 0;
  ::unlink(tmp.c_str());
  if (!linked) return ReadKey(path, key);
  return true;
}

const std::array<unsigned char, kKeyBytes>* Key() {
  std::lock_guard lock(g_key_mutex);
  if (!g_key) {
    std::array<unsigned char, kKeyBytes> key{};
    const auto path = KeyPath();
    // An existing file that is not a private key is refused, never replaced.
    if (!path.empty() && (ReadKey(path, key) || (!Present(path) && CreateKey(path, key)))) {
      g_key = key;
    }
  }
  return g_key ? &*g_key : nullptr;
}

std::string Base64Encode(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

std::optional<std::vector<unsigned char>> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(3 * text.size() / 4 + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding bytes as data.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

bool IsProtectedText(std::string_view text) {
  return text.starts_with(kProtectedPrefix);
}

std::optional<std::string> ProtectText(std::string_view clear) {
  const auto* key = Key();
  if (!key) return std::nullopt;
  std::vector<unsigned char> blob(kNonceBytes + clear.size() + kTagBytes);
  if (RAND_bytes(blob.data(), kNonceBytes) != 1) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), blob.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), blob.data() + kNonceBytes, &len,
                        reinterpret_cast<const unsigned char*>(clear.data()),
                        static_cast<int>(clear.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), blob.data() + kNonceBytes + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          blob.data() + kNonceBytes + clear.size()) != 1) {
    return std::nullopt;
  }
  return std::string(kProtectedPrefix) + Base64Encode(blob);
}

std::optional<std::string> UnprotectText(std::string_view protected_text) {
  if (!IsProtectedText(protected_text)) return std::nullopt;
  const auto blob = Base64Decode(protected_text.substr(kProtectedPrefix.size()));
  if (!blob || blob->size() < kNonceBytes + kTagBytes) return std::nullopt;
  const auto* key = Key();
  if (!key) return std::nullopt;
  const size_t text_len = blob->size() - kNonceBytes - kTagBytes;
  std::string clear(text_len, '\0');
  std::vector<unsigned char> tag(blob->end() - kTagBytes, blob->end());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), blob->data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()), &len,
                        blob->data() + kNonceBytes, static_cast<int>(text_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()) + len, &len) !=
          1) {
    return std::nullopt;
  }
  return clear;
}

void ResetProtectionKeyForTests() {
  std::lock_guard lock(g_key_mutex);
  g_key.reset();
}

}  // namespace castplug
