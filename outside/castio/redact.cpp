#include "outside/castio/redact.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "outside/castio/castio_internal.h"
#include "tools/base/strings.h"

namespace castio {
namespace {

std::mutex g_secret_mutex;
std::map<std::string, int> g_secrets;  // secret -> number of streams holding it

bool IsUrlChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~' || c == '%' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
         c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' || c == ':';
}

// scheme://user:password@host -> scheme://host
void DropUserInfo(std::string& s) {
  size_t pos = 0;
  while ((pos = s.find("://", pos)) != std::string::npos) {
    const size_t start = pos + 3;
    size_t end = start;
    while (end < s.size() && IsUrlChar(s[end]) && s[end] != '@') ++end;
    if (end < s.size() && s[end] == '@') {
      s.erase(start, end + 1 - start);
    }
    pos = start;
  }
}

// pass=..., password=..., key=... in query strings and option lists.
void MaskParameters(std::string& s) {
  static const char* const kNames[] = {"pass", "password", "passwd", "passphrase",
                                       "key",  "token",    "secret"};
  std::string lower = base::FoldAscii(s);
  for (const char* name : kNames) {
    const std::string needle = std::string(name) + "=";
    size_t pos = 0;
    while ((pos = lower.find(needle, pos)) != std::string::npos) {
      const bool boundary = pos == 0 || !std::isalnum(static_cast<unsigned char>(lower[pos - 1]));
      const size_t value = pos + needle.size();
      size_t end = value;
      while (end < s.size() && s[end] != '&' && s[end] != ' ' && s[end] != '\n' && s[end] != '"' &&
             s[end] != '\'' && s[end] != ':' && s[end] != ',') {
        ++end;
      }
      if (boundary && end > value && s.compare(value, end - value, "***") != 0) {
        s.replace(value, end - value, "***");
        lower.replace(value, end - value, "***");
      }
      pos = value;
    }
  }
}

// FFmpeg's levels on castio's scale. Its INFO lines are notes of its own work (each
// segment file opened, an encoder's statistics at close), detail that a station running
// day and night does not want in its log: they go two steps below INFO, under the first
// -v of the host.
int32_t SeverityOfFfmpegLevel(int level) {
  return level <= AV_LOG_ERROR     ? 2
         : level <= AV_LOG_WARNING ? 3
         : level <= AV_LOG_INFO    ? 6
         : level <= AV_LOG_VERBOSE ? 7
         : level <= AV_LOG_DEBUG   ? 8
                                   : 9;
}

void FfmpegLog(void* avcl, int level, const char* format, va_list args) {
  if (level > av_log_get_level()) return;
  const int32_t severity = SeverityOfFfmpegLevel(level);
  if (!LogEnabled(severity)) return;
  char line[1024];
  int print_prefix = 1;
  av_log_format_line2(avcl, level, format, args, line, sizeof line, &print_prefix);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) Log(severity, "ffmpeg: " + text);  // Log redacts
}

}  // namespace

std::string Redact(std::string_view text) {
  std::string s(text);
  DropUserInfo(s);
  MaskParameters(s);
  std::lock_guard lock(g_secret_mutex);
  for (const auto& [secret, count] : g_secrets) {
    if (secret.size() < 3) continue;  // too short to find without masking ordinary words
    size_t pos = 0;
    while ((pos = s.find(secret, pos)) != std::string::npos) {
      s.replace(pos, secret.size(), "***");
      pos += 3;
    }
  }
  return s;
}

void AddSecret(const std::string& secret) {
  if (secret.empty()) return;
  std::lock_guard lock(g_secret_mutex);
  ++g_secrets[secret];
}

void RemoveSecret(const std::string& secret) {
  if (secret.empty()) return;
  std::lock_guard lock(g_secret_mutex);
  auto it = g_secrets.find(secret);
  if (it != g_secrets.end() && --it->second <= 0) g_secrets.erase(it);
}

namespace {

std::vector<std::string> KeyParts(const std::string& key) {
  std::vector<std::string> parts{key};
  size_t pos = 0;
  while (pos < key.size()) {
    size_t end = key.find('\n', pos);
    if (end == std::string::npos) end = key.size();
    std::string line = key.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.size() >= 16 && line.rfind("-----", 0) != 0) parts.push_back(line);
  }
  return parts;
}

}  // namespace

void AddKeySecret(const std::string& key) {
  if (key.empty()) return;
  for (const std::string& part : KeyParts(key)) AddSecret(part);
}

void RemoveKeySecret(const std::string& key) {
  if (key.empty()) return;
  for (const std::string& part : KeyParts(key)) RemoveSecret(part);
}

void InstallFfmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    // castio's own level filters further (LogEnabled).
    av_log_set_level(AV_LOG_VERBOSE);
    av_log_set_callback(&FfmpegLog);
  });
}

}  // namespace castio
