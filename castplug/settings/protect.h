// Per-user protection of castplug's stored secrets (password-type members in the
// storage form): AES-256-GCM under a 32-byte random key kept in
// <user configuration folder>/KELMOR/castplug-protect.key (mode 0600, made on first use).
// A key file that is not the user's own, or that others may read or write, is refused, and
// without a configuration folder there is no key: nothing is protected, nothing decrypts.
// A protected text reads "kprot1:" followed by Base64 of nonce, cipher text and tag.
// Thread-safe: the key is loaded once under a mutex.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace castplug {

inline constexpr std::string_view kProtectedPrefix = "kprot1:";

bool IsProtectedText(std::string_view text);
// The length of the protected form of a text of `clear_bytes` bytes.
constexpr size_t ProtectedTextSize(size_t clear_bytes) {
  return kProtectedPrefix.size() + 4 * ((12 + clear_bytes + 16 + 2) / 3);
}
// The protected form of `clear`; empty optional when no key is available.
std::optional<std::string> ProtectText(std::string_view clear);
// The clear text, or an empty optional when the text does not decrypt here.
std::optional<std::string> UnprotectText(std::string_view protected_text);

// The secret as a connection may use it: empty while it is still in its protected form
// (a stored secret that did not decrypt for this user is kept so until a new one is set).
inline std::string UsableSecret(const std::string& secret) {
  return IsProtectedText(secret) ? std::string() : secret;
}

// For tests: forget the cached key so that the next call reads the key file again.
void ResetProtectionKeyForTests();

}  // namespace castplug
