// The embedded web site as an in-memory file system: every entry of the site's zip
// archive, keyed by its path exactly as stored, with its uncompressed bytes. Directories
// exist only as the parents of stored paths. Built once by the first web server, then
// only read, so any thread may read it at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/base/error.h"

namespace websitefs {

struct File {
  std::string data;
  uint32_t mode = 0777;
};

class FileSystem {
 public:
  const File* Find(std::string_view path) const;
  bool IsDir(std::string_view path) const;
  // Every stored path at or below `dir` (no trailing "/"), in lexical order.
  std::vector<std::string> Walk(std::string_view dir) const;
  // Stored paths matching "<dir>/*<suffix>" with no further "/" in the name.
  std::vector<std::string> Glob(std::string_view dir, std::string_view suffix) const;
  size_t Size() const { return files_.size(); }

  void Put(std::string path, File file) {
    files_.insert_or_assign(std::move(path), std::move(file));
  }

 private:
  std::map<std::string, File, std::less<>> files_;
};

// Reads the archive. The first failure (archive unreadable, an entry that can not be
// opened or read) returns at once: `fs` keeps what was read before it.
base::Status Raw_Zip_to_fs(std::span<const uint8_t> archive, FileSystem& fs);

// Option flags of SetupFiles.
enum Option : uint32_t {
  FilterRemoveHTML = 1,  // skip files whose extension is ".html"
};

// Where SetupFiles registers its single-file routes (GET and HEAD, with range support).
class Router {
 public:
  virtual ~Router() = default;
  virtual void StaticFile(std::string url_path, const File& file, std::string content_type) = 0;
};

// Registers every file below `directory` as a route of its own: the path with the
// directory prefix stripped, as a clean URL path ("static/js/base.js" -> "/js/base.js").
base::Status SetupFiles(Router& router, const FileSystem& fs, std::string_view directory,
                        uint32_t options);

// The content type for a file name's extension; "application/octet-stream" when unknown.
std::string ContentType(std::string_view name);
// The extension: the text from the last "." after the last "/", or empty.
std::string_view Extension(std::string_view name);
// A clean absolute URL path: "." and ".." resolved, repeated "/" folded.
std::string CleanPath(std::string_view path);

}  // namespace websitefs

// Declares the bytes that kelmor_embed_file (tools/websitefs/embed.cmake) linked in.
#define WEBSITEFS_EMBEDDED(sym) extern "C" const unsigned char sym[], sym##_end[]

namespace websitefs {
inline std::span<const uint8_t> EmbeddedBytes(const unsigned char* begin,
                                              const unsigned char* end) {
  return {reinterpret_cast<const uint8_t*>(begin), static_cast<size_t>(end - begin)};
}
}  // namespace websitefs
