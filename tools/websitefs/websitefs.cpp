/*
 * Unpacks a zip archive into a sorted map from path to bytes and registers the files as web
 * routes. Raw_Zip_to_fs fills the FileSystem; SetupFiles then walks one directory of it, turns
 * each stored path into a clean URL path, picks a content type by extension and hands the file to
 * the Router. Because the map is sorted, the paths below a directory form one unbroken run, which
 * IsDir and Walk find with lower_bound.
 */
#include "tools/websitefs/websitefs.h"

#include <zip.h>

#include <memory>

#include "tools/base/format.h"

namespace websitefs {

const File* FileSystem::Find(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

bool FileSystem::IsDir(std::string_view path) const {
  std::string prefix(path);
  // The added slash keeps a name from matching longer neighbours: "stat" becomes "stat/", which
  // "static/js/base.js" does not start with.
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.starts_with(prefix);
}

std::vector<std::string> FileSystem::Walk(std::string_view dir) const {
  std::vector<std::string> out;
  std::string prefix(dir);
  // Unlike IsDir, this adds the slash even if there is one, so "static/" would search for
  // "static//"; SetupFiles strips it beforehand. An empty dir walks the whole map.
  if (!prefix.empty()) prefix += '/';
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix);
       ++it) {
    // Directory entries of the archive end in "/"; they hold nothing to serve.
    if (!it->first.ends_with('/')) out.push_back(it->first);
  }
  return out;
}

std::vector<std::string> FileSystem::Glob(std::string_view dir, std::string_view suffix) const {
  std::vector<std::string> out;
  for (const std::string& path : Walk(dir)) {
    // Walk has matched dir and its slash, so both are cut: 10 characters for "templates", which
    // leaves "index.html".
    std::string_view rest = std::string_view(path).substr(dir.size() + 1);
    if (rest.find('/') == std::string_view::npos && rest.ends_with(suffix)) out.push_back(path);
  }
  return out;
}

base::Status Raw_Zip_to_fs(std::span<const uint8_t> archive, FileSystem& fs) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer: it stays the caller's and must remain valid while
  // the archive is open.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  if (src == nullptr) {
    // The text is copied before zip_error_fini, which may free the string it came from.
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return base::Fail(base::Error::New("zip: " + text));
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    // The archive takes over the source only when the open succeeds, so on this path it has to be
    // freed here.
    zip_source_free(src);
    return base::Fail(base::Error::New("zip: " + text));
  }
  zip_error_fini(&err);
  std::unique_ptr<zip_t, decltype(&zip_discard)> owner(za, &zip_discard);

  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, i, 0, &st) != 0) {
      return base::Fail(base::Error::New(base::Format("zip: entry %d: %s", i, zip_strerror(za))));
    }
    std::string name = st.name;
    if (name.ends_with('/')) continue;
    zip_file_t* zf = zip_fopen_index(za, i, 0);
    if (zf == nullptr) {
      return base::Fail(base::Error::New(base::Format("zip: open %s: %s", name, zip_strerror(za))));
    }
    // Declared after owner and so destroyed before it: the entry is closed while its archive is
    // still open.
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zf, &zip_fclose);
    File entry;
    entry.data.resize(st.size);
    zip_uint64_t done = 0;
    while (done < st.size) {
      const zip_int64_t n = zip_fread(zf, entry.data.data() + done, st.size - done);
      // A result of 0 means the entry ended before st.size bytes came. Treating it as a failure
      // also keeps the loop from spinning without progress.
      if (n <= 0) {
        return base::Fail(
            base::Error::New(base::Format("zip: read %s: %s", name, zip_file_strerror(zf))));
      }
      done += static_cast<zip_uint64_t>(n);
    }
    fs.Put(std::move(name), std::move(entry));
  }
  return {};
}

std::string_view Extension(std::string_view name) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: in "a.b/c" the dot is at 1 and the slash
  // at 3, so the result is empty.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return name.substr(dot);
}

std::string ContentType(std::string_view name) {
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".xml", "text/xml; charset=utf-8"},
      {".xsl", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
  };
  std::string ext(Extension(name));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (const Row& row : kTypes) {
    if (row.ext == ext) return std::string(row.type);
  }
  return "application/octet-stream";
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    // At the root ".." is dropped, so the result can not climb above "/": "/../x" gives "/x". In
    // "/a/./b/../c" the b is pushed, then popped, which leaves "/a/c".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

base::Status SetupFiles(Router& router, const FileSystem& fs, std::string_view directory,
                        uint32_t options) {
  if (directory.ends_with('/')) directory.remove_suffix(1);
  const std::string prefix = std::string(directory) + "/";
  if (!fs.IsDir(directory)) {
    return base::Fail(base::Error::New(base::Format("open %s: file does not exist", directory)));
  }
  for (const std::string& path : fs.Walk(directory)) {
    if ((options & FilterRemoveHTML) != 0 && Extension(path) == ".html") continue;
    std::string_view rest = path;
    // With an empty directory the prefix is "/", which a stored path such as "a/b" lacks, so that
    // path is kept whole.
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    // Find can not return null here, because path comes from Walk on the same unchanged fs. The
    // Router receives a reference into fs, so one that keeps it needs fs to live on.
    router.StaticFile(CleanPath("/" + std::string(rest)), *fs.Find(path), ContentType(path));
  }
  return {};
}

}  // namespace websitefs
