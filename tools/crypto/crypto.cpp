/*
 * Seals a text as a checksummed, length-prefixed record in 16-byte blocks, encrypts it and writes
 * it as Base64; decryption reverses the steps and accepts the result only when length and checksum
 * fit. The free Encrypt and Decrypt fetch the key through InstalledKey, which reads the key file
 * or creates it and reads it back, and then hand the work to a temporary Cipher. The key is not
 * cached, so each call that needs it reads the file again. The password types sit on top: one
 * falls back to its own text on failure, the other encrypts what comes in and gives out a
 * placeholder.
 */
#include "tools/crypto/crypto.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "tools/base/format.h"
#include "tools/base/sys.h"

namespace crypto {

// A function-local static is built once, on first use and thread-safely, so callers receive the
// same error object each time and can test for it with IsError.
const base::Error& ErrTooLong() {
  static const base::Error e = base::Error::New("string is too long to encrypt/decrypt");
  return e;
}

const base::Error& ErrNotEncrypted() {
  static const base::Error e = base::Error::New("string is not encrypted");
  return e;
}

namespace {

// The vector and the fill table belong to the stored format: changing either makes every
// stored record unreadable.
constexpr std::array<uint8_t, 16> kVectorSeed = {0x4b, 0x9e, 0x13, 0x72, 0xd0, 0x5a, 0x88, 0x21,
                                                 0xc6, 0x3f, 0xe4, 0x07, 0x91, 0xb5, 0x2c, 0x6d};
constexpr std::array<uint8_t, 16> kFill = {0x8f, 0x11, 0x5c, 0xe2, 0x37, 0xa9, 0x04, 0x6b,
                                           0xd3, 0x7e, 0x20, 0x95, 0xc8, 0x4a, 0xf1, 0x36};

std::array<uint8_t, 16> Vector() {
  std::array<uint8_t, 16> iv{};
  // The cast keeps the low byte of the product: at i = 9 it is 261, which becomes 5.
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = kVectorSeed[i] ^ static_cast<uint8_t>(i * 0x1d);
  return iv;
}

uint32_t Crc32(std::span<const uint8_t> bytes) {
  // With a null buffer zlib returns the starting value of the checksum. The lengths passed here
  // come from 16-bit record lengths, so they fit uInt.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  return static_cast<uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
}

base::Error OpenSslError(std::string_view what) {
  // Takes the oldest queued error of this thread; the rest is then cleared so that a later failure
  // does not report a stale cause. With an empty queue the buffer keeps "unknown error".
  const unsigned long code = ::ERR_get_error();
  char buf[256] = "unknown error";
  if (code) ::ERR_error_string_n(code, buf, sizeof buf);
  ::ERR_clear_error();
  return base::Error::New(base::Format("crypto: %s: %s", what, buf));
}

// AES-256-CBC over whole blocks, without padding.
base::Result<std::vector<uint8_t>> Crypt(const std::vector<uint8_t>& key,
                                         std::span<const uint8_t> in, bool encrypt) {
  // OpenSSL gets the key as a bare pointer and reads 32 bytes from it, so a shorter vector must be
  // stopped here.
  if (key.size() != kKeyBytes) {
    return base::Fail(base::Error::New(base::Format("crypto: invalid key size %d", key.size())));
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&::EVP_CIPHER_CTX_free)> ctx(::EVP_CIPHER_CTX_new(),
                                                                        ::EVP_CIPHER_CTX_free);
  if (!ctx) return base::Fail(OpenSslError("cipher set-up"));
  const auto iv = Vector();
  // With padding off, input that is not a whole number of blocks makes the final call fail, and
  // decrypting with another key yields noise rather than an error. Callers must therefore check
  // the plain record themselves.
  if (::EVP_CipherInit_ex(ctx.get(), ::EVP_aes_256_cbc(), nullptr, key.data(), iv.data(),
                          encrypt ? 1 : 0) != 1 ||
      ::EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return base::Fail(OpenSslError("cipher set-up"));
  }
  // One block of slack, because an update may write up to almost a block more than its input
  // length.
  std::vector<uint8_t> out(in.size() + 16);
  int n = 0, tail = 0;
  if (::EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      ::EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
    return base::Fail(OpenSslError(encrypt ? "encrypt" : "decrypt"));
  }
  // n counts the bytes of the update and tail those of the final call, which wrote directly behind
  // them.
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// Creates each level in turn: "/a/b" makes "/a", then "/a/b". The search starts at 1 so that a
// leading slash does not give an empty name. A level that exists, perhaps made by another process
// a moment ago, is accepted.
base::Status MakeFolders(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    pos = dir.find('/', pos);
    if (pos == std::string::npos) pos = dir.size();
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::Error::New(base::Format("crypto: can not create folder %s: %s", part,
                                                      base::SystemErrorText(errno))));
    }
  }
  return {};
}

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A missing file is kept apart from a failed read because InstalledKey creates a key only in the
// first case.
enum class KeyRead { kOk, kMissing, kFailed };

// The key is meaningful only with kOk, and err is set only with kFailed.
KeyRead ReadKeyFile(const std::string& path, std::vector<uint8_t>& key, base::Error& err) {
  // O_NOFOLLOW makes a symbolic link in place of the file an open error, which counts as failed
  // and not as missing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return KeyRead::kMissing;
    err = base::Error::New(
        base::Format("crypto: can not read cipher key %s: %s", path, base::SystemErrorText(errno)));
    return KeyRead::kFailed;
  }
  // Larger than the 65 bytes of a proper file, so a run of more than 64 digits shows up as too
  // long instead of being cut to a valid key.
  char buf[80];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // Saved first, since close() may overwrite errno.
  const int read_err = errno;
  ::close(fd);
  if (n < 0) {
    err = base::Error::New(base::Format("crypto: can not read cipher key %s: %s", path,
                                        base::SystemErrorText(read_err)));
    return KeyRead::kFailed;
  }
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  key.clear();
  if (text.size() == 2 * kKeyBytes) {
    for (size_t i = 0; i < kKeyBytes; ++i) {
      const int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
      // Leaving early keeps the key short, so the one size check below catches a bad digit as well
      // as a wrong length or an empty file.
      if (hi < 0 || lo < 0) break;
      key.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
  }
  if (key.size() != kKeyBytes) {
    // Never replaced: a new key would make every stored password unreadable.
    err = base::Error::New(base::Format(
        "crypto: cipher key file %s is damaged (it must hold 64 hexadecimal digits)", path));
    return KeyRead::kFailed;
  }
  return KeyRead::kOk;
}

// Writes a new random key and publishes it with link(), which never replaces a key that
// another process published first.
base::Status CreateKeyFile(const std::string& path) {
  std::array<uint8_t, kKeyBytes> key{};
  if (::RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return base::Fail(OpenSslError("random key"));
  }
  // 32 bytes give 64 digits and the line feed makes 65 characters, the form that ReadKeyFile
  // accepts.
  std::string text;
  for (uint8_t b : key) text += base::Format("%02x", b);
  text += '\n';
  std::array<uint8_t, 8> tag{};
  ::RAND_bytes(tag.data(), static_cast<int>(tag.size()));
  // The temporary file lies in the same folder as the key because link() can not cross file
  // systems.
  std::string tmp = path + ".tmp";
  for (uint8_t b : tag) tmp += base::Format("%02x", b);
  // O_EXCL refuses a name that already exists, so another creator's file is not opened or
  // overwritten.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return base::Fail(base::Error::New(base::Format("crypto: can not create cipher key %s: %s", tmp,
                                                    base::SystemErrorText(errno))));
  }
  // The data is flushed before the file gets its real name, so a reader that finds the key path
  // finds the whole key. A short write counts as a failure.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  const int write_err = errno;
  ::close(fd);
  // When link() reports EEXIST, another process was first: this key is dropped and the result is
  // still success, because the caller reads the published file. The temporary name is removed on
  // success and failure alike; after a successful link the contents live on under the real name.
  base::Status result;
  if (!written) {
    result = base::Fail(base::Error::New(base::Format("crypto: can not write cipher key %s: %s",
                                                      tmp, base::SystemErrorText(write_err))));
  } else if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    result = base::Fail(base::Error::New(base::Format("crypto: can not create cipher key %s: %s",
                                                      path, base::SystemErrorText(errno))));
  }
  ::unlink(tmp.c_str());
  return result;
}

}  // namespace

base::Result<std::string> Cipher::Encrypt(std::string_view text) const {
  if (text.size() > kMaxTextBytes) return base::Fail(ErrTooLong());
  if (text.empty()) return std::string();
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const uint32_t crc = Crc32({bytes, text.size()});
  std::vector<uint8_t> record;
  record.reserve(text.size() + 6 + 16);
  // Lowest byte first, as Decrypt reassembles it.
  for (int i = 0; i < 4; ++i) record.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  // Two bytes suffice because the check above limits the size to 65533.
  record.push_back(static_cast<uint8_t>(text.size()));
  record.push_back(static_cast<uint8_t>(text.size() >> 8));
  record.insert(record.end(), bytes, bytes + text.size());
  // "password" gives 6 + 8 = 14 bytes and needs 2 fill bytes; 10 bytes of text give exactly 16 and
  // need none; 11 give 17 and need 15.
  const size_t rest = record.size() % 16;
  if (rest != 0) record.insert(record.end(), kFill.begin(), kFill.begin() + (16 - rest));
  return EncryptRecord(record);
}

// The record is encrypted as it stands: neither its checksum nor its length field is checked here.
base::Result<std::string> Cipher::EncryptRecord(std::span<const uint8_t> record) const {
  auto sealed = Crypt(key_, record, true);
  if (!sealed) return base::Fail(sealed.error());
  return Base64Encode(*sealed);
}

base::Result<std::string> Cipher::Decrypt(std::string_view ciphertext) const {
  auto decoded = Base64Decode(ciphertext);
  if (!decoded) return base::Fail(decoded.error());
  // The size tests come before the cipher runs, so overlong or broken input costs no decryption
  // and gets its own error.
  if (decoded->size() > kMaxRecordBytes) return base::Fail(ErrTooLong());
  if (decoded->empty()) return std::string();
  if (decoded->size() % 16 != 0) return base::Fail(ErrNotEncrypted());
  auto plain = Crypt(key_, *decoded, false);
  if (!plain) return base::Fail(plain.error());
  const std::vector<uint8_t>& p = *plain;
  if (p.size() < 6) return base::Fail(ErrNotEncrypted());
  // Read from data that may be noise under another key, so it must be compared with the real size
  // before it bounds the checksum. At most 65535 + 6, the sum can not overflow.
  const size_t length = p[4] | static_cast<size_t>(p[5]) << 8;
  if (length + 6 > p.size()) return base::Fail(ErrNotEncrypted());
  // The casts come before the shifts because a byte promoted to int could overflow when shifted by
  // 24.
  const uint32_t stored = p[0] | static_cast<uint32_t>(p[1]) << 8 |
                          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  // The checksum covers the text alone, so the fill bytes have no influence on the result.
  if (Crc32({p.data() + 6, length}) != stored) return base::Fail(ErrNotEncrypted());
  return std::string(reinterpret_cast<const char*>(p.data() + 6), length);
}

std::string KeyFilePath() {
  return base::UserConfigHome() + "/KELMOR/cipher.key";
}

base::Result<std::vector<uint8_t>> InstalledKey() {
  // No configuration folder (no home at all): no key, rather than one in the root folder.
  if (base::UserConfigHome().empty()) {
    return base::Fail(base::Error::New("crypto: the user has no configuration folder"));
  }
  const std::string path = KeyFilePath();
  std::vector<uint8_t> key;
  base::Error err = base::Error::New("");
  // The first pass may find no file and create one; the second reads it. Reading back instead of
  // using the new key directly makes the loser of a race between two processes take the winner's
  // key.
  for (int attempt = 0; attempt < 2; ++attempt) {
    switch (ReadKeyFile(path, key, err)) {
      case KeyRead::kOk:
        return key;
      case KeyRead::kFailed:
        return base::Fail(err);
      case KeyRead::kMissing:
        // Leaves the switch, not the loop.
        break;
    }
    // Still missing after a successful creation: something removed the file in between, and no
    // further try is made.
    if (attempt > 0) break;
    if (auto ok = MakeFolders(base::UserConfigHome() + "/KELMOR"); !ok)
      return base::Fail(ok.error());
    if (auto ok = CreateKeyFile(path); !ok) return base::Fail(ok.error());
  }
  return base::Fail(base::Error::New(base::Format("crypto: cipher key %s vanished", path)));
}

base::Result<std::string> Encrypt(std::string_view text) {
  // Both tests repeat those of Cipher::Encrypt so that overlong and empty texts are settled
  // without reading or creating a key file.
  if (text.size() > kMaxTextBytes) return base::Fail(ErrTooLong());
  if (text.empty()) return std::string();
  auto key = InstalledKey();
  if (!key) return base::Fail(key.error());
  return Cipher(std::move(*key)).Encrypt(text);
}

base::Result<std::string> Decrypt(std::string_view ciphertext) {
  if (ciphertext.empty()) return std::string();
  // The key comes before the Base64 check, so a key error hides a malformed cipher text.
  auto key = InstalledKey();
  if (!key) return base::Fail(key.error());
  return Cipher(std::move(*key)).Decrypt(ciphertext);
}

std::string Base64Encode(std::span<const uint8_t> b) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of 3 bytes takes 4 characters: 16 bytes give 6 groups, hence 24.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "foo" gives 25, 38, 61 and 47, hence
    // "Zm9v".
    const uint32_t v = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left has 8 bits and needs two characters, the second filled up with four zero bits:
  // "f" becomes "Zg==".
  if (b.size() - i == 1) {
    const uint32_t v = b[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (b.size() - i == 2) {
    const uint32_t v = b[i] << 16 | b[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

base::Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto illegal = [](size_t at) {
    return base::Fail(base::Error::New(base::Format("illegal base64 data at input byte %d", at)));
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;  // characters of the current quantum
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // Skipped but still counted in i, so error positions refer to the text as given.
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    const int v = value(c);
    if (v < 0) return illegal(i);
    // Holds at most 24 bits, since it is reset after every fourth character.
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (i == text.size()) {
    // Unpadded text must end on a whole group. One character left over is reported at the last
    // position ("Zm9vY" gives 4), two or three at the end of the text ("hunter2" gives 7).
    if (have != 0) return illegal(text.size() - (have == 1 ? 1 : 0));
    return out;
  }
  // Padding: "xx==" or "xxx=", then only line breaks.
  if (have < 2) return illegal(i);
  int pads = 0;
  const size_t first_pad = i;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // Once the group has four characters, anything but a line break is illegal: in "Zg==Zg==" that
    // is byte 4.
    if (c != '=' || have + pads == 4) return illegal(i);
    ++pads;
  }
  // Too few pads are reported at the first one: "Zg=" gives 2.
  if (have + pads != 4) return illegal(first_pad);
  if (have == 2) {
    // Two characters hold 12 bits, of which the upper 8 are the byte: "Zg" is 25 and 32, so 1632
    // >> 4 = 102, the letter f.
    out.push_back(static_cast<uint8_t>(acc >> 4));
  } else {
    // Three characters hold 18 bits: two bytes, and 2 spare bits at the bottom.
    out.push_back(static_cast<uint8_t>(acc >> 10));
    out.push_back(static_cast<uint8_t>(acc >> 2));
  }
  return out;
}

std::string PasswordEncrypted::Decrypt() const {
  // The qualifier is needed because the member of the same name hides the free function. Any
  // failure, also one of the key file, ends in the stored text, so the caller can not tell the
  // cases apart.
  auto plain = crypto::Decrypt(*this);
  return plain ? std::move(*plain) : std::string(*this);
}

base::Result<std::string> WebPasswordEncryptedHidden::MarshalText() const {
  return empty() ? std::string() : std::string(kPasswordHidden);
}

base::Result<std::string> WebPasswordEncryptedHidden::MarshalJSON() const {
  auto text = MarshalText();
  if (!text) return base::Fail(text.error());
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buf);
  // The writer adds the quotes and escapes what JSON requires.
  writer.String(text->data(), static_cast<rapidjson::SizeType>(text->size()));
  return std::string(buf.GetString(), buf.GetSize());
}

base::Status WebPasswordEncryptedHidden::UnmarshalText(std::string_view text) {
  // Tested before encryption; otherwise a page that sends the placeholder back would store it as
  // the new password.
  if (text == kPasswordHidden) {
    assign(kPasswordHidden);
    return {};
  }
  auto sealed = crypto::Encrypt(text);
  if (!sealed) return base::Fail(sealed.error());
  // Assigned only after encryption succeeded, which keeps the old value on an error.
  assign(*sealed);
  return {};
}

base::Status WebPasswordEncryptedHidden::UnmarshalJSON(std::string_view json) {
  rapidjson::Document doc;
  // The iterative parser keeps deeply nested input from using up the call stack. Text after the
  // first value is a parse error.
  doc.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
  if (doc.HasParseError()) {
    return base::Fail(base::Error::New(
        base::Format("json: %s (at offset %d)", rapidjson::GetParseError_En(doc.GetParseError()),
                     doc.GetErrorOffset())));
  }
  if (!doc.IsString()) {
    return base::Fail(base::Error::New(
        "json: cannot unmarshal a value other than a string into WebPasswordEncryptedHidden"));
  }
  return UnmarshalText(std::string_view(doc.GetString(), doc.GetStringLength()));
}

}  // namespace crypto
