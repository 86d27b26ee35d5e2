/*
 * Keeps a tree of keys as nested folders: a key is a folder, and its values sit together in one
 * checksummed file inside it. A call on a key splits its path, enters through Begin, which checks
 * access, takes the store-wide file lock and confirms that the folder still exists, and then walks
 * down folder by folder. Reads share the lock; changes hold it alone and rewrite the whole values
 * file. The lock ends with the call, so another process can delete a key between two calls on one
 * handle.
 */
#include "platform/registry/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "tools/base/file.h"
#include "tools/base/format.h"
#include "tools/base/strings.h"
#include "tools/base/sys.h"

namespace registry {

// The base errors are compared by identity of kind: messages with the key or value name are
// wrapped around them, and IsError still finds the base, as KeepDamagedAside does. A
// function-local static is built at the first call, so static initialisers elsewhere can use it
// too.
const base::Error& ErrNotExist() {
  static const base::Error e = base::Error::New("registry: not found");
  return e;
}
const base::Error& ErrNotOpen() {
  static const base::Error e = base::Error::New("registry: key is not open");
  return e;
}
const base::Error& ErrUnexpectedType() {
  static const base::Error e = base::Error::New("registry: unexpected value type");
  return e;
}
const base::Error& ErrAccessDenied() {
  static const base::Error e = base::Error::New("registry: access denied");
  return e;
}
const base::Error& ErrKeyDeleted() {
  static const base::Error e = base::Error::New("registry: key has been deleted");
  return e;
}
const base::Error& ErrHasSubKeys() {
  static const base::Error e = base::Error::New("registry: key has subkeys");
  return e;
}
const base::Error& ErrInvalidName() {
  static const base::Error e = base::Error::New("registry: invalid name");
  return e;
}
const base::Error& ErrInvalidValue() {
  static const base::Error e = base::Error::New("registry: value data does not fit its type");
  return e;
}
const base::Error& ErrDamaged() {
  static const base::Error e = base::Error::New("registry: damaged key file");
  return e;
}
const base::Error& ErrTooLarge() {
  static const base::Error e = base::Error::New("registry: key data too large");
  return e;
}

namespace {

// Opens every values file. ParseValues compares it before the checksum, so a foreign file is
// reported as such and not as a broken one.
constexpr char kMagic[8] = {'K', 'L', 'M', 'R', 'K', 'E', 'Y', '1'};
// The store's own files start with a dot. ListSubKeys skips such names and EscapeName turns a
// leading dot into %2E, so a key named .values lives in %2Evalues and can not collide.
constexpr const char* kValuesFile = ".values";
constexpr const char* kTempFile = ".values.tmp";
constexpr const char* kLockFile = ".lock";
// Applies to the escaped form, where one byte may take three: 85 percent signs make 255 bytes and
// fit, 86 make 258 and do not.
constexpr size_t kMaxNameBytes = 255;  // a folder name

base::Error IoError(std::string_view what, const std::string& file, int err) {
  return base::Error::New(
      base::Format("registry: %s %s: %s", what, file, base::SystemErrorText(err)));
}

std::string Display(const std::string& path) {
  return path.empty() ? std::string("HKEY_CURRENT_USER") : "HKEY_CURRENT_USER\\" + path;
}

base::Error KeyError(const base::Error& base, const std::string& path, std::string_view what) {
  return base::Error::Wrap(base, base::Format("registry: key \"%s\" %s", Display(path), what));
}

base::Error ValueError(const base::Error& base, const std::string& path, std::string_view name,
                       std::string_view what) {
  return base::Error::Wrap(
      base, base::Format("registry: value \"%s\" of key \"%s\" %s", name, Display(path), what));
}

std::string Join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  out += '/';
  out += name;
  return out;
}

// Creates `dir` and its missing parents with mode 0700.
base::Status MakeFolders(const std::string& dir) {
  // Starts behind the leading slash, so /a/b makes /a and then /a/b and never tries an empty name.
  size_t pos = 1;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    const std::string part = dir.substr(0, next);
    // An existing parent is the normal case, and another process may make the same folder at this
    // moment.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(IoError("can not create folder", part, errno));
    }
    pos = next + 1;
  }
  struct stat st {};
  // mkdir also answers EEXIST for a plain file, so the loop alone does not prove that a folder is
  // there.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(IoError("can not create folder", dir, ENOTDIR));
  }
  return {};
}

// The store lock; closing the descriptor releases it.
class StoreLock {
 public:
  // Waits without a time limit. The lock belongs to this one opening of the file, so threads of
  // one process exclude each other as well, and a call that holds the lock must not take it a
  // second time: with an exclusive lock it would wait for itself.
  static base::Result<StoreLock> Take(const std::string& root, bool exclusive) {
    if (auto ok = MakeFolders(root); !ok) return base::Fail(ok.error());
    const std::string file = Join(root, kLockFile);
    // A reader needs no write access to the lock file, so a store in a read-only folder
    // still reads; where not even the lock file can be made, nobody can write the store
    // and it is read without a lock.
    int fd = exclusive ? ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)
                       : ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && !exclusive && errno == ENOENT) {
      fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) return StoreLock(-1);
    }
    if (fd < 0) return base::Fail(IoError("can not open", file, errno));
    // Owns the descriptor before the wait, so a failed lock closes it on return.
    StoreLock lock(fd);
    while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      // A signal can interrupt the wait; that is no failure and the lock is asked for again.
      if (errno != EINTR) return base::Fail(IoError("can not lock", file, errno));
    }
    return lock;
  }
  // The source is left with -1, so the descriptor is closed once and the lock lasts as long as its
  // final holder.
  StoreLock(StoreLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  StoreLock& operator=(StoreLock&&) = delete;
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit StoreLock(int fd) : fd_(fd) {}
  int fd_;
};

// Splits at backslashes: A\B gives A and B. An empty path gives no parts and means the key itself,
// while a leading, trailing or doubled backslash leaves an empty part and is refused. The parts
// are views into path, whose text must outlive them.
base::Result<std::vector<std::string_view>> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty()) return parts;
  size_t pos = 0;
  while (true) {
    const size_t next = path.find('\\', pos);
    const std::string_view part =
        path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (part.empty() || EscapeName(part).size() > kMaxNameBytes) {
      return base::Fail(base::Error::Wrap(ErrInvalidName(),
                                          base::Format("registry: invalid key path \"%s\"", path)));
    }
    parts.push_back(part);
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return parts;
}

bool IsFolder(int dir_fd, const dirent* entry) {
  if (entry->d_type == DT_DIR) return true;
  // Some file systems do not report the type and leave DT_UNKNOWN; then the entry is examined
  // itself. Links are not followed, so a link to a folder is not a key.
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

struct SubKey {
  std::string name;   // as written
  std::string entry;  // folder name
};

// The key folders directly below `dir`, ordered by folded name.
base::Result<std::vector<SubKey>> ListSubKeys(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Fail(IoError("can not read folder", dir, errno));
  std::vector<SubKey> out;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || !IsFolder(::dirfd(d), e)) continue;
    SubKey k;
    // A folder whose name does not decode is not a key and is left out without failing the list.
    if (!UnescapeName(e->d_name, k.name)) continue;
    k.entry = e->d_name;
    out.push_back(std::move(k));
  }
  // readdir returns null both at the end and on an error, and errno tells which; it is saved
  // before closedir can change it.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(IoError("can not read folder", dir, err));
  std::sort(out.begin(), out.end(), [](const SubKey& a, const SubKey& b) {
    const std::string fa = base::FoldAscii(a.name), fb = base::FoldAscii(b.name);
    // The folder name breaks ties between names that differ only in case, so the order does not
    // depend on how the file system lists them.
    return fa != fb ? fa < fb : a.entry < b.entry;
  });
  return out;
}

// The subkey of `dir` whose name matches `name` without regard to case.
base::Result<std::optional<SubKey>> FindSubKey(const std::string& dir, std::string_view name) {
  // The exact spelling is tried first: it costs one lstat instead of reading the whole folder, and
  // it wins when two folders differ only in case.
  const std::string exact = EscapeName(name);
  struct stat st {};
  if (::lstat(Join(dir, exact).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return SubKey{std::string(name), exact};
  }
  auto all = ListSubKeys(dir);
  if (!all) return base::Fail(all.error());
  for (auto& k : *all) {
    // Returns the stored spelling, not the caller's, so paths built from it show the key as it was
    // created.
    if (base::EqualFoldAscii(k.name, name)) return std::move(k);
  }
  return std::optional<SubKey>();
}

// Applied before writing and again after reading, so the typed getters can rely on it: integers
// have their full width, and a non-empty text list ends in NUL, which leaves no unfinished last
// text. An empty list is valid.
bool DataFitsType(uint32_t type, std::span<const uint8_t> data) {
  switch (type) {
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
      return data.size() == 4;
    case REG_QWORD:
      return data.size() == 8;
    case REG_MULTI_SZ:
      return data.empty() || data.back() == 0;
    default:
      return true;
  }
}

// Reads little-endian on any host: 01 02 00 00 gives 513. The casts come before the shifts because
// a byte is promoted to signed int, where a top byte of 0x80 or more would not fit after a shift
// by 24.
uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint32_t Crc32(const uint8_t* p, size_t n) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (n > 0) {
    // zlib takes the length as uInt, which may be narrower than size_t, so long data goes in
    // pieces of at most 1 GiB with the checksum carried along.
    const uInt chunk = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    crc = ::crc32(crc, p, chunk);
    p += chunk;
    n -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

base::Error Damaged(const std::string& file, std::string_view reason) {
  return base::Error::Wrap(ErrDamaged(),
                           base::Format("registry: damaged key file %s: %s", file, reason));
}

// Layout: 8 magic bytes, a count, then per value the name length, name, type, data length and
// data, and at the end a CRC-32; the numbers are 32-bit little-endian. The loop keeps pos at or
// below end, so end - pos can not wrap and each length is compared with the bytes that are left.
base::Result<std::vector<Value>> ParseValues(std::span<const uint8_t> b, const std::string& file) {
  if (b.size() < sizeof(kMagic) + 8) return base::Fail(Damaged(file, "too short"));
  if (std::memcmp(b.data(), kMagic, sizeof(kMagic)) != 0) {
    return base::Fail(Damaged(file, "not a key file"));
  }
  // The checksum covers everything before it, magic and count included.
  const size_t end = b.size() - 4;
  if (Crc32(b.data(), end) != GetU32(b.data() + end)) {
    return base::Fail(Damaged(file, "checksum mismatch"));
  }
  size_t pos = sizeof(kMagic);
  const uint32_t count = GetU32(b.data() + pos);
  pos += 4;
  // Each value takes at least 12 bytes: a count beyond that is a lie, not an allocation.
  if (count > (end - pos) / 12) return base::Fail(Damaged(file, "bad value count"));
  std::vector<Value> values;
  values.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (end - pos < 4) return base::Fail(Damaged(file, "truncated value"));
    const uint32_t name_len = GetU32(b.data() + pos);
    pos += 4;
    // The extra 8 bytes are the type and data length behind the name, so both can be read below
    // without another test. Widening to size_t keeps the sum from wrapping at 32 bits.
    if (name_len > kMaxValueNameBytes || end - pos < size_t{name_len} + 8) {
      return base::Fail(Damaged(file, "bad value name length"));
    }
    Value v;
    v.name.assign(reinterpret_cast<const char*>(b.data() + pos), name_len);
    pos += name_len;
    v.type = GetU32(b.data() + pos);
    const uint32_t data_len = GetU32(b.data() + pos + 4);
    pos += 8;
    if (end - pos < data_len) return base::Fail(Damaged(file, "bad value data length"));
    v.data.assign(b.data() + pos, b.data() + pos + data_len);
    pos += data_len;
    if (!DataFitsType(v.type, v.data)) {
      return base::Fail(Damaged(file, base::Format("value %q does not fit its type", v.name)));
    }
    // Names are unique without regard to case. Lookups stop at the first match, so a second
    // spelling would stay out of reach.
    for (const Value& seen : values) {
      if (base::EqualFoldAscii(seen.name, v.name)) {
        return base::Fail(Damaged(file, base::Format("value %q twice", v.name)));
      }
    }
    values.push_back(std::move(v));
  }
  // A matching checksum does not prove that the count is right; bytes left over show that it
  // disagrees with the content.
  if (pos != end) return base::Fail(Damaged(file, "trailing bytes"));
  return values;
}

base::Result<std::vector<uint8_t>> SerializeValues(const std::vector<Value>& values) {
  // 16 bytes of frame (magic, count, checksum) plus 12 per value for its two lengths and type. One
  // REG_DWORD named Count takes 16 + 12 + 5 + 4 = 37 bytes; an empty list takes 16, the least that
  // ParseValues accepts.
  size_t total = sizeof(kMagic) + 8;
  for (const Value& v : values) total += 12 + v.name.size() + v.data.size();
  // The reader applies the same limit, so a set that would be refused on reading is not written.
  if (total > kMaxKeyFileBytes) return base::Fail(ErrTooLarge());
  // Written through a cursor into a buffer of the final size.
  std::vector<uint8_t> out(total);
  uint8_t* p = out.data();
  auto put = [&p](const void* src, size_t n) {
    // An empty vector may return a null pointer, which memcpy must not get even for zero bytes.
    if (n) std::memcpy(p, src, n);
    p += n;
  };
  auto put32 = [&put](uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    put(b, 4);
  };
  put(kMagic, sizeof(kMagic));
  put32(static_cast<uint32_t>(values.size()));
  for (const Value& v : values) {
    put32(static_cast<uint32_t>(v.name.size()));
    put(v.name.data(), v.name.size());
    put32(v.type);
    put32(static_cast<uint32_t>(v.data.size()));
    put(v.data.data(), v.data.size());
  }
  // Has to come last, as it sums all the bytes put before it.
  put32(Crc32(out.data(), total - 4));
  return out;
}

base::Result<std::vector<Value>> ReadValuesFile(const std::string& dir) {
  const std::string file = Join(dir, kValuesFile);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Create makes only the folder, so a missing file is a key without values and not an error.
    if (errno == ENOENT) return std::vector<Value>();
    // With O_NOFOLLOW a symbolic link fails with ELOOP; it is treated like other things that are
    // not plain files.
    if (errno == ELOOP) return base::Fail(Damaged(file, "not a regular file"));
    return base::Fail(IoError("can not open", file, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so the file examined is the one that is read.
  if (::fstat(fd, &st) != 0) return base::Fail(IoError("can not read", file, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(Damaged(file, "not a regular file"));
  // Tested before the buffer is allocated, so a huge file costs no memory.
  if (static_cast<uint64_t>(st.st_size) > kMaxKeyFileBytes) {
    return base::Fail(Damaged(file, "too large"));
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(IoError("can not read", file, errno));
    // The file ended before its reported size. The buffer is cut to what was read and ParseValues
    // decides about it.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return ParseValues(bytes, file);
}

// Writes the values through the temporary file and a rename, so that a reader sees either
// the old file or the new one.
base::Status WriteValuesFile(const std::string& dir, const std::vector<Value>& values) {
  // Done before any file is touched, so a set that is too large leaves the old file in place.
  auto bytes = SerializeValues(values);
  if (!bytes) return base::Fail(bytes.error());
  const std::string target = Join(dir, kValuesFile);
  // The temporary name can be fixed because writers hold the store lock alone, and RemoveKeyFolder
  // then knows which leftover to delete.
  auto written = base::WriteFileAtomic(
      target, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
      {.mode = 0600, .temp = Join(dir, kTempFile)});
  if (written) return {};
  using Step = base::WriteFileError::Step;
  const base::WriteFileError& e = written.error();
  const char* what = e.step == Step::kCreate  ? "can not create"
                     : e.step == Step::kWrite ? "can not write"
                                              : "can not replace";
  return base::Fail(IoError(what, e.file, e.err));
}

base::Status RemoveFile(const std::string& file) {
  // A missing file counts as deleted: a key may have no values, and the temporary file is normally
  // gone.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(IoError("can not delete", file, errno));
  }
  return {};
}

// Removes a key folder and every key below it, depth first.
base::Status RemoveKeyFolder(const std::string& dir, bool keep_folder) {
  // Subkeys go first because rmdir needs an empty folder. The first failure ends the removal, and
  // what was deleted by then stays deleted.
  auto subs = ListSubKeys(dir);
  if (!subs) return base::Fail(subs.error());
  for (const SubKey& k : *subs) {
    if (auto ok = RemoveKeyFolder(Join(dir, k.entry), false); !ok) return ok;
  }
  if (auto ok = RemoveFile(Join(dir, kValuesFile)); !ok) return ok;
  if (auto ok = RemoveFile(Join(dir, kTempFile)); !ok) return ok;
  // Copies of damaged values files go with their key.
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::string> copies;
    while (const dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with(".values.bad")) copies.emplace_back(e->d_name);
    }
    ::closedir(d);
    // Deleted only after the folder has been read to its end, since removing entries during
    // readdir can affect what it returns.
    for (const std::string& c : copies) {
      if (auto ok = RemoveFile(Join(dir, c)); !ok) return ok;
    }
  }
  // Any other file in the folder makes rmdir fail and is reported instead of being deleted.
  if (!keep_folder && ::rmdir(dir.c_str()) != 0) {
    return base::Fail(IoError("can not delete folder", dir, errno));
  }
  return {};
}

}  // namespace

// Gives the implementation functions access to the handle's fields.
struct KeyAccess {
  static Key Make(std::string root, std::string dir, std::string path, uint32_t access) {
    Key k;
    k.root_ = std::move(root);
    k.dir_ = std::move(dir);
    k.path_ = std::move(path);
    k.access_ = access;
    return k;
  }
  static const std::string& Root(const Key& k) { return k.root_; }
  static const std::string& Dir(const Key& k) { return k.dir_; }
};

namespace {

// One locked call on a key: the lock is taken, then the handle's folder is checked.
base::Result<StoreLock> Begin(const Key& key, bool exclusive, uint32_t need) {
  if (!key.IsOpen()) return base::Fail(ErrNotOpen());
  // Every bit of need must be present. Open and Create pass 0 and so work through a handle with
  // any access.
  if ((key.Access() & need) != need)
    return base::Fail(KeyError(ErrAccessDenied(), key.Path(), "is not open for this access"));
  auto lock = StoreLock::Take(KeyAccess::Root(key), exclusive);
  if (!lock) return base::Fail(lock.error());
  struct stat st {};
  // Tested under the lock, because another process could delete the folder while this call waited.
  // The answer holds as long as the caller keeps the returned lock. For the root, Take has just
  // made the folder if it was missing.
  if (::stat(KeyAccess::Dir(key).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(KeyError(ErrKeyDeleted(), key.Path(), "has been deleted"));
  }
  return lock;
}

std::string ChildPath(const std::string& parent, std::string_view name) {
  // The root has an empty path, so its children get no leading backslash.
  return parent.empty() ? std::string(name) : parent + "\\" + std::string(name);
}

struct Walked {
  std::string dir;
  std::string path;
  std::string entry;  // folder name of the last key on the path
  // False when a name was missing. Without create, path then names the first missing key; with
  // create, it means that at least one key on the path was made.
  bool found = true;
};

// Follows `parts` below the key; stops at the first name that does not exist.
base::Result<Walked> Walk(const Key& key, const std::vector<std::string_view>& parts, bool create) {
  // The caller holds the lock, exclusively when create is set, so nothing changes between finding
  // a name and making its folder.
  Walked w{KeyAccess::Dir(key), key.Path(), "", true};
  for (std::string_view part : parts) {
    auto sub = FindSubKey(w.dir, part);
    if (!sub) return base::Fail(sub.error());
    if (!*sub) {
      if (!create) {
        w.found = false;
        w.path = ChildPath(w.path, part);
        return w;
      }
      // Tested only when a key is really missing, so creating a path that already exists needs no
      // such right.
      if ((key.Access() & KEY_CREATE_SUB_KEY) == 0) {
        return base::Fail(
            KeyError(ErrAccessDenied(), key.Path(), "is not open for creating subkeys"));
      }
      SubKey made{std::string(part), EscapeName(part)};
      const std::string dir = Join(w.dir, made.entry);
      // No folder matched this name, so EEXIST here means that something else, such as a plain
      // file, has it. Parents made earlier in the walk remain after a failure.
      if (::mkdir(dir.c_str(), 0700) != 0) {
        return base::Fail(IoError("can not create folder", dir, errno));
      }
      // Stays false for the rest of the walk, even though the walk goes on into the new folder.
      w.found = false;
      *sub = std::move(made);
    }
    w.dir = Join(w.dir, (*sub)->entry);
    w.path = ChildPath(w.path, (*sub)->name);
    w.entry = (*sub)->entry;
  }
  return w;
}

base::Result<Value> FindValue(const Key& key, std::string_view name) {
  auto lock = Begin(key, false, KEY_QUERY_VALUE);
  if (!lock) return base::Fail(lock.error());
  auto values = ReadValuesFile(KeyAccess::Dir(key));
  if (!values) return base::Fail(values.error());
  for (Value& v : *values) {
    // The first match is the only one, as ParseValues refuses names that differ only in case.
    if (base::EqualFoldAscii(v.name, name)) return std::move(v);
  }
  return base::Fail(ValueError(ErrNotExist(), key.Path(), name, "not found"));
}

base::Error TypeError(const Key& key, const Value& v, std::string_view wanted) {
  return ValueError(ErrUnexpectedType(), key.Path(), v.name,
                    base::Format("is %s, not %s", TypeName(v.type), wanted));
}

std::vector<uint8_t> Bytes(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Lowest byte first, n bytes: 513 with n = 4 gives 01 02 00 00, the order that GetIntegerValue
// reads back.
std::vector<uint8_t> LittleEndian(uint64_t v, int n) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

}  // namespace

std::string StoreFolder() {
  return base::UserConfigHome() + "/KELMOR/registry";
}

Key Key::CurrentUser() {
  // The root key: its folder is the store itself and its path is empty. No lock is taken here; the
  // first call that needs one also makes the folder.
  return KeyAccess::Make(StoreFolder(), StoreFolder(), "", KEY_ALL_ACCESS);
}

void Key::Close() {
  *this = Key();
}

base::Result<Key> Key::Open(std::string_view path, uint32_t access) const {
  auto parts = SplitPath(path);
  if (!parts) return base::Fail(parts.error());
  auto lock = Begin(*this, false, 0);
  if (!lock) return base::Fail(lock.error());
  auto w = Walk(*this, *parts, false);
  if (!w) return base::Fail(w.error());
  if (!w->found) return base::Fail(KeyError(ErrNotExist(), w->path, "not found"));
  // The access is only recorded here; Begin compares it with the need of each later call on the
  // new handle.
  return KeyAccess::Make(root_, std::move(w->dir), std::move(w->path), access);
}

base::Result<CreatedKey> Key::Create(std::string_view path, uint32_t access) const {
  auto parts = SplitPath(path);
  if (!parts) return base::Fail(parts.error());
  // Exclusive from the start, even if the path turns out to exist: between dropping a shared lock
  // and taking this one, another process could make or delete the key.
  auto lock = Begin(*this, true, 0);
  if (!lock) return base::Fail(lock.error());
  auto w = Walk(*this, *parts, true);
  if (!w) return base::Fail(w.error());
  // found is true only when every key on the path was there before.
  return CreatedKey{KeyAccess::Make(root_, std::move(w->dir), std::move(w->path), access),
                    w->found};
}

base::Status Key::DeleteKey(std::string_view path) const {
  auto parts = SplitPath(path);
  if (!parts) return base::Fail(parts.error());
  // An empty path would name this key itself, which is refused here; DeleteTree accepts it and
  // empties the key.
  if (parts->empty()) {
    return base::Fail(base::Error::Wrap(ErrInvalidName(), "registry: no key name to delete"));
  }
  auto lock = Begin(*this, true, KEY_SET_VALUE);
  if (!lock) return base::Fail(lock.error());
  auto w = Walk(*this, *parts, false);
  if (!w) return base::Fail(w.error());
  if (!w->found) return base::Fail(KeyError(ErrNotExist(), w->path, "not found"));
  auto subs = ListSubKeys(w->dir);
  if (!subs) return base::Fail(subs.error());
  // Tested under the same exclusive lock as the removal, so no subkey can appear in between.
  if (!subs->empty()) return base::Fail(KeyError(ErrHasSubKeys(), w->path, "has subkeys"));
  return RemoveKeyFolder(w->dir, false);
}

base::Status Key::DeleteTree(std::string_view path) const {
  auto parts = SplitPath(path);
  if (!parts) return base::Fail(parts.error());
  auto lock = Begin(*this, true, KEY_SET_VALUE);
  if (!lock) return base::Fail(lock.error());
  auto w = Walk(*this, *parts, false);
  if (!w) return base::Fail(w.error());
  if (!w->found) return base::Fail(KeyError(ErrNotExist(), w->path, "not found"));
  // With an empty path the values and subkeys go but the folder stays, so this handle remains
  // usable.
  return RemoveKeyFolder(w->dir, parts->empty());
}

base::Result<std::vector<std::string>> Key::ReadSubKeyNames() const {
  auto lock = Begin(*this, false, KEY_ENUMERATE_SUB_KEYS);
  if (!lock) return base::Fail(lock.error());
  auto subs = ListSubKeys(dir_);
  if (!subs) return base::Fail(subs.error());
  std::vector<std::string> names;
  names.reserve(subs->size());
  for (SubKey& k : *subs) names.push_back(std::move(k.name));
  return names;
}

base::Result<std::vector<Value>> Key::ReadValues() const {
  auto lock = Begin(*this, false, KEY_QUERY_VALUE);
  if (!lock) return base::Fail(lock.error());
  return ReadValuesFile(dir_);
}

base::Result<std::vector<std::string>> Key::ReadValueNames() const {
  auto values = ReadValues();
  if (!values) return base::Fail(values.error());
  std::vector<std::string> names;
  // In the order of the file: SetValue appends new names and keeps the place of existing ones.
  for (Value& v : *values) names.push_back(std::move(v.name));
  return names;
}

base::Result<Value> Key::GetValue(std::string_view name) const {
  return FindValue(*this, name);
}

base::Result<StringValue> Key::GetStringValue(std::string_view name) const {
  auto v = FindValue(*this, name);
  if (!v) return base::Fail(v.error());
  if (v->type != REG_SZ && v->type != REG_EXPAND_SZ) {
    return base::Fail(TypeError(*this, *v, "a text"));
  }
  // The bytes are returned as stored. Variables in a REG_EXPAND_SZ text are not expanded; the
  // returned type tells the caller which kind it is.
  return StringValue{std::string(v->data.begin(), v->data.end()), v->type};
}

base::Result<IntegerValue> Key::GetIntegerValue(std::string_view name) const {
  auto v = FindValue(*this, name);
  if (!v) return base::Fail(v.error());
  if (v->type != REG_DWORD && v->type != REG_QWORD) {
    return base::Fail(TypeError(*this, *v, "an integer"));
  }
  uint64_t out = 0;
  // From the last byte to the first, so 01 02 00 00 gives 513. ParseValues has assured 4 or 8
  // bytes, so no bits are shifted out. The big-endian type is refused above, since this loop would
  // read it backwards.
  for (size_t i = v->data.size(); i-- > 0;) out = out << 8 | v->data[i];
  return IntegerValue{out, v->type};
}

base::Result<std::vector<std::string>> Key::GetStringsValue(std::string_view name) const {
  auto v = FindValue(*this, name);
  if (!v) return base::Fail(v.error());
  if (v->type != REG_MULTI_SZ) return base::Fail(TypeError(*this, *v, "REG_MULTI_SZ"));
  std::vector<std::string> out;
  std::string cur;
  for (uint8_t c : v->data) {
    if (c == 0) {
      // Each NUL ends one text, so the bytes a, 0, 0, b, 0 give "a", an empty text and "b".
      out.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is emptied before the next text.
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(c));
    }
  }
  return out;
}

base::Result<std::vector<uint8_t>> Key::GetBinaryValue(std::string_view name) const {
  auto v = FindValue(*this, name);
  if (!v) return base::Fail(v.error());
  if (v->type != REG_BINARY) return base::Fail(TypeError(*this, *v, "REG_BINARY"));
  return std::move(v->data);
}

base::Status Key::SetValue(std::string_view name, uint32_t type,
                           std::span<const uint8_t> data) const {
  if (name.size() > kMaxValueNameBytes) {
    return base::Fail(base::Error::Wrap(ErrInvalidName(), "registry: value name too long"));
  }
  if (!DataFitsType(type, data)) {
    return base::Fail(ValueError(ErrInvalidValue(), path_, name, "does not fit its type"));
  }
  auto lock = Begin(*this, true, KEY_SET_VALUE);
  if (!lock) return base::Fail(lock.error());
  // Reading, changing and writing happen under one exclusive lock, so a change by another process
  // is not lost. A damaged file fails here and is not overwritten; KeepDamagedAside clears the
  // way.
  auto values = ReadValuesFile(dir_);
  if (!values) return base::Fail(values.error());
  auto it = std::find_if(values->begin(), values->end(),
                         [&](const Value& v) { return base::EqualFoldAscii(v.name, name); });
  if (it == values->end()) {
    values->push_back(Value{std::string(name), type, {data.begin(), data.end()}});
  } else {
    // The name keeps its stored spelling: setting COUNT over Count changes the type and data only.
    it->type = type;
    it->data.assign(data.begin(), data.end());
  }
  return WriteValuesFile(dir_, *values);
}

base::Status Key::SetStringValue(std::string_view name, std::string_view text) const {
  return SetValue(name, REG_SZ, Bytes(text));
}

base::Status Key::SetExpandStringValue(std::string_view name, std::string_view text) const {
  return SetValue(name, REG_EXPAND_SZ, Bytes(text));
}

base::Status Key::SetDWordValue(std::string_view name, uint32_t value) const {
  return SetValue(name, REG_DWORD, LittleEndian(value, 4));
}

base::Status Key::SetQWordValue(std::string_view name, uint64_t value) const {
  return SetValue(name, REG_QWORD, LittleEndian(value, 8));
}

base::Status Key::SetStringsValue(std::string_view name, std::span<const std::string> texts) const {
  std::vector<uint8_t> data;
  for (const std::string& t : texts) {
    // GetStringsValue splits at NUL, so a text that holds one would come back as two.
    if (t.find('\0') != std::string::npos) {
      return base::Fail(ValueError(ErrInvalidValue(), path_, name, "holds a text with a NUL"));
    }
    data.insert(data.end(), t.begin(), t.end());
    // Each text gets its own NUL and the list gets no extra one, which would read back as an
    // additional empty text. No texts at all give empty data.
    data.push_back(0);
  }
  return SetValue(name, REG_MULTI_SZ, data);
}

base::Status Key::SetBinaryValue(std::string_view name, std::span<const uint8_t> data) const {
  return SetValue(name, REG_BINARY, data);
}

base::Status Key::DeleteValue(std::string_view name) const {
  auto lock = Begin(*this, true, KEY_SET_VALUE);
  if (!lock) return base::Fail(lock.error());
  auto values = ReadValuesFile(dir_);
  if (!values) return base::Fail(values.error());
  auto it = std::find_if(values->begin(), values->end(),
                         [&](const Value& v) { return base::EqualFoldAscii(v.name, name); });
  if (it == values->end()) return base::Fail(ValueError(ErrNotExist(), path_, name, "not found"));
  // Removing the last value still leaves a file, with a count of 0, and it reads as an empty list.
  values->erase(it);
  return WriteValuesFile(dir_, *values);
}

base::Result<std::string> Key::KeepDamagedAside() const {
  auto lock = Begin(*this, true, KEY_SET_VALUE);
  if (!lock) return base::Fail(lock.error());
  // Read again under the exclusive lock, so a file that another process has repaired meanwhile is
  // not moved. A read error of another kind does not count as damage either.
  auto values = ReadValuesFile(dir_);
  if (values || !IsError(values.error(), ErrDamaged())) {
    return base::Fail(KeyError(ErrNotExist(), path_, "has no damaged values file"));
  }
  const std::string file = Join(dir_, kValuesFile);
  auto aside = base::KeepAside(file);
  if (!aside) return base::Fail(IoError("can not move aside", file, aside.error()));
  // With the file moved away the key reads as one without values, and SetValue works again.
  return *aside;
}

std::string TypeName(uint32_t type) {
  // The index is the type number, so the order must not change.
  static constexpr const char* kNames[] = {"REG_NONE",
                                           "REG_SZ",
                                           "REG_EXPAND_SZ",
                                           "REG_BINARY",
                                           "REG_DWORD",
                                           "REG_DWORD_BIG_ENDIAN",
                                           "REG_LINK",
                                           "REG_MULTI_SZ",
                                           "REG_RESOURCE_LIST",
                                           "REG_FULL_RESOURCE_DESCRIPTOR",
                                           "REG_RESOURCE_REQUIREMENTS_LIST",
                                           "REG_QWORD"};
  if (type < std::size(kNames)) return kNames[type];
  // Types from 12 on have no name here: 12 gives REG_0xC.
  return base::Format("REG_0x%X", type);
}

std::string EscapeName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    // Unsigned, so bytes from 0x80 on, as in UTF-8 text, are not negative and do not pass for
    // control characters.
    const auto c = static_cast<unsigned char>(name[i]);
    // A slash would split the folder name, a percent sign would be read as an escape, and a
    // leading dot belongs to the store's own files. So a/b becomes a%2Fb and .x becomes %2Ex,
    // while a.b stays as it is.
    if (c == '%' || c == '/' || c < 0x20 || c == 0x7F || (i == 0 && c == '.')) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool UnescapeName(std::string_view file_name, std::string& name) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  name.clear();
  for (size_t i = 0; i < file_name.size(); ++i) {
    if (file_name[i] != '%') {
      name += file_name[i];
      continue;
    }
    // Both digits must be there: in a%2 the index of the second one equals the length, and the
    // name is refused.
    if (i + 2 >= file_name.size()) return false;
    const int hi = hex(file_name[i + 1]), lo = hex(file_name[i + 2]);
    if (hi < 0 || lo < 0) return false;
    name += static_cast<char>(hi * 16 + lo);
    // Passes the two digits; the loop itself passes the percent sign.
    i += 2;
  }
  // A backslash separates keys in a path, so a name that holds one could not be reached through
  // SplitPath.
  return !name.empty() && name.find('\\') == std::string::npos;
}

}  // namespace registry
