/*
 * Keeps start-with-the-session entries as .desktop files in the user's autostart folder. EntryPath
 * checks a name and turns it into a path, and creating, testing and deleting an entry each begin
 * there. Creating one quotes the program's own path and the device with DesktopExecArg, then
 * writes the whole file in one atomic step. ParseDesktopExec undoes that quoting, so an entry can
 * be checked argument by argument. No state is held in memory: the folder is the record.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qor/parameters/parameters.h"
#include "tools/base/escape.h"
#include "tools/base/file.h"
#include "tools/base/format.h"
#include "tools/base/sys.h"
#include "tools/plog/log.h"

namespace parameters {

namespace {

// The texts speak of a registry, but the entries are files: this one reports a bad name or an
// unusable folder.
constexpr std::string_view kOpenFailed = "Failed to open registry Run key";
constexpr std::string_view kSaveFailed = "Failed to save registry value";
constexpr std::string_view kDeleteFailed = "Failed to delete registry value";

std::string ProgramPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

bool HasControl(std::string_view text, bool allow_breaks) {
  for (char c : text) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, and
    // UTF-8 names would count as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (allow_breaks && (c == '\n' || c == '\t' || c == '\r')) continue;
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

base::Status WriteFileAtomic(const std::string& path, const std::string& content) {
  auto written = base::WriteFileAtomic(path, content);
  if (written) return {};
  const base::WriteFileError& e = written.error();
  if (e.step != base::WriteFileError::Step::kRename) {
    return base::Fail(base::Error::New("write " + e.file));
  }
  return base::Fail(base::Error::New("rename " + path + ".tmp: " + std::strerror(e.err)));
}

}  // namespace

base::Result<std::string> DesktopExecArg(std::string_view arg) {
  // Line breaks and tabs may pass because EscapeLineBreaks turns them into two-character escapes
  // below.
  if (HasControl(arg, true)) {
    return base::Fail(base::Error::New("argument holds a control character"));
  }
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The string-value layer comes last, since ParseDesktopExec undoes it first: $x becomes "\$x"
  // above and "\\$x" here.
  return base::EscapeLineBreaks(quoted);
}

base::Result<std::vector<std::string>> ParseDesktopExec(std::string_view value) {
  // Undo the string-value escapes first, then split by the Exec quoting rules.
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    // A lone backslash at the end has nothing to escape and is kept as it is.
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char n = value[++i];
      text += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == 's' ? ' ' : n;
    } else {
      text += value[i];
    }
  }
  std::vector<std::string> args;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    // A quoted argument may be empty: "" still adds one, so an empty device name keeps its place
    // after -e.
    if (text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < text.size()) {
          arg += text[i++];
        } else if (c == '%' && i < text.size() && text[i] == '%') {
          arg += '%';
          ++i;
        } else {
          arg += c;
        }
      }
      if (!closed) return base::Fail(base::Error::New("unterminated quote"));
      // A closing quote must end the argument, so "a"b is refused rather than joined.
      if (i < text.size() && text[i] != ' ')
        return base::Fail(base::Error::New("text after quote"));
    } else {
      while (i < text.size() && text[i] != ' ') {
        const char c = text[i++];
        if (c == '"' || c == '\\' || c == '`' || c == '$') {
          return base::Fail(base::Error::New("reserved character outside quotes"));
        }
        if (c == '%' && i < text.size() && text[i] == '%') ++i;
        arg += c;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::string Autorun::AutostartFolder() {
  const std::string base = base::UserConfigHome();
  return base.empty() ? std::string() : base + "/autostart";
}

base::Result<std::string> Autorun::EntryPath(std::string_view name) {
  // A slash would lead out of the folder, and a leading dot covers names such as ../escape. Line
  // breaks are refused here too, unlike in an Exec argument.
  if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos ||
      HasControl(name, false)) {
    return base::Fail(base::Error::New(base::Format("invalid autorun name %q", name)));
  }
  const std::string folder = AutostartFolder();
  if (folder.empty()) return base::Fail(base::Error::New("no user configuration folder"));
  return folder + "/" + std::string(name) + ".desktop";
}

// A refused name and an unreadable file both count as no entry; the Exec line's content is not
// compared.
bool Autorun::HasAutoRun(std::string_view name) const {
  auto path = EntryPath(name);
  if (!path) return false;
  std::ifstream in(*path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Exec=")) return true;
  }
  return false;
}

base::Status Autorun::CreateAutorun(std::string_view name, std::string_view device) const {
  auto path = EntryPath(name);
  std::error_code ec;
  std::filesystem::create_directories(AutostartFolder(), ec);
  if (!path || ec) {
    plog::Error("%s", kOpenFailed);
    return base::Fail(base::Error::New(std::string(kOpenFailed)));
  }
  auto program = DesktopExecArg(ProgramPath());
  auto dev = DesktopExecArg(device);
  // Starts as success, so an argument that could not be quoted is caught by the checks on program
  // and dev, with no file written.
  base::Status written;
  if (program && dev) {
    std::ostringstream entry;
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=" << base::EscapeLineBreaks(name) << "\n"
          << "Exec=" << *program << " -m -e " << *dev << "\n"
          << "Terminal=false\n"
          << "X-GNOME-Autostart-enabled=true\n";
    written = WriteFileAtomic(*path, entry.str());
  }
  if (!program || !dev || !written) {
    plog::Error("%s", kSaveFailed);
    return base::Fail(base::Error::New(std::string(kSaveFailed)));
  }
  return {};
}

base::Status Autorun::DeleteAutorun(std::string_view name) const {
  auto path = EntryPath(name);
  if (!path) {
    plog::Error("%s", kOpenFailed);
    return base::Fail(base::Error::New(std::string(kOpenFailed)));
  }
  std::error_code ec;
  // Deleting an entry that is not there succeeds, so callers need not ask HasAutoRun first.
  if (!std::filesystem::exists(*path, ec)) return {};
  if (!std::filesystem::remove(*path, ec) || ec) {
    plog::Error("%s", kDeleteFailed);
    return base::Fail(base::Error::New(std::string(kDeleteFailed)));
  }
  return {};
}

}  // namespace parameters
