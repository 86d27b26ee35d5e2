// Keeps credentials out of every text castio hands on (log lines, error texts): the
// user:password@ part of URLs, password-like query parameters, and the secrets of the
// configured streams. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace castio {

// The text with credentials replaced by "***" (URL user information is dropped).
std::string Redact(std::string_view text);

// Secrets that must never appear in a text, however they are embedded. A stream adds its
// password and key when configured and removes them when it is destroyed or reconfigured.
void AddSecret(const std::string& secret);
void RemoveSecret(const std::string& secret);
// A private key: the whole text and each of its lines (but the BEGIN/END lines), so that
// no part of it passes either.
void AddKeySecret(const std::string& key);
void RemoveKeySecret(const std::string& key);

// Routes FFmpeg's log through castio's log, filtered; idempotent.
void InstallFfmpegLog();

}  // namespace castio
