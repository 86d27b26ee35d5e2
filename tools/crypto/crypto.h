// Stored-password cipher: turns a password into a printable cipher text for the registry
// records and back, and the two password types that the records and the web page exchange.
// Every operation is a pure function of its arguments and the installation's cipher key, so
// any thread may call at any time; the functions without a Cipher read the key file (and make
// it on first use), which may block for one small file read or write.
//
// Cipher text (a stored format): the plain record below, encrypted with AES-256-CBC under the
// installation key and a fixed vector, in standard Base64 with "=" padding. Plain record,
// integers little-endian: CRC-32 (IEEE) of the password's bytes (4), the password's length in
// bytes (2), the bytes (UTF-8), then the first n bytes of a fixed fill table up to a whole
// number of 16-byte blocks (none when already whole). Equal passwords give equal cipher texts.
//
// The key is the file $XDG_CONFIG_HOME/KELMOR/cipher.key (mode 0600): 64 hexadecimal digits
// and a line feed, made from random bytes when it does not exist. Records decrypt only with
// the key they were stored with.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/base/error.h"

namespace crypto {

// "string is too long to encrypt/decrypt" and "string is not encrypted": fixed base errors.
const base::Error& ErrTooLong();
const base::Error& ErrNotEncrypted();

inline constexpr size_t kKeyBytes = 32;
// The longest password that Encrypt takes.
inline constexpr size_t kMaxTextBytes = 65533;
// The longest decoded cipher text that Decrypt takes: the record of the longest password, so
// that everything Encrypt makes can be decrypted.
inline constexpr size_t kMaxRecordBytes = (6 + kMaxTextBytes + 15) / 16 * 16;

// The placeholder shown for any stored password: "②password hidden②" (21 bytes of UTF-8).
inline constexpr std::string_view kPasswordHidden = "\xE2\x91\xA1password hidden\xE2\x91\xA1";

// The cipher under one key.
class Cipher {
 public:
  // A key of another length than 32 bytes makes every call fail with the cipher's error.
  explicit Cipher(std::vector<uint8_t> key) : key_(std::move(key)) {}

  // Fails with ErrTooLong() above kMaxTextBytes; the empty text gives the empty text.
  base::Result<std::string> Encrypt(std::string_view text) const;
  // Base64 errors as the decoder reports them; ErrTooLong() above kMaxRecordBytes decoded
  // bytes; ErrNotEncrypted() for anything that is not a record under this key. The empty text
  // gives the empty text.
  base::Result<std::string> Decrypt(std::string_view ciphertext) const;

  // Encrypts a plain record that the caller built (a whole number of blocks) and gives its
  // Base64 text: for tools and tests that need a record Encrypt would not make.
  base::Result<std::string> EncryptRecord(std::span<const uint8_t> record) const;

 private:
  std::vector<uint8_t> key_;
};

// The installation's key file, and its key (read, or made on first use).
std::string KeyFilePath();
base::Result<std::vector<uint8_t>> InstalledKey();

// Encrypt and Decrypt of a Cipher under the installation key.
base::Result<std::string> Encrypt(std::string_view text);
base::Result<std::string> Decrypt(std::string_view ciphertext);

// Standard Base64 with padding; the decoder skips line breaks and reports the first bad byte
// as "illegal base64 data at input byte N".
std::string Base64Encode(std::span<const uint8_t> bytes);
base::Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

// A stored cipher text, or a text that does not decrypt (kept from an older version).
class PasswordEncrypted : public std::string {
 public:
  using std::string::string;
  PasswordEncrypted() = default;
  PasswordEncrypted(std::string s) : std::string(std::move(s)) {}

  // The password, or the stored text itself when it does not decrypt. Never fails.
  std::string Decrypt() const;
};

// A password member as the web page sees it: a cipher text, or kPasswordHidden, which tells
// its owner to keep the password it already holds. Its text and JSON forms never show the
// cipher text.
class WebPasswordEncryptedHidden : public std::string {
 public:
  using std::string::string;
  WebPasswordEncryptedHidden() = default;
  WebPasswordEncryptedHidden(std::string s) : std::string(std::move(s)) {}

  bool IsHidden() const { return *this == kPasswordHidden; }

  // Empty for an empty value, else the placeholder; JSON: a string of that text.
  base::Result<std::string> MarshalText() const;
  base::Result<std::string> MarshalJSON() const;
  // The placeholder stays the placeholder, an empty text gives an empty value, any other
  // text is a new password and becomes its cipher text (an Encrypt error is returned and the
  // value is left as it was). The JSON form must be a JSON string.
  base::Status UnmarshalText(std::string_view text);
  base::Status UnmarshalJSON(std::string_view json);
};

}  // namespace crypto
