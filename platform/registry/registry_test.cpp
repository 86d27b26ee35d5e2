/*
 * Drives the registry store through its Key handles and checks both what the handles report and
 * what the store leaves on disk, namely one folder per key with a `.values` file inside. The
 * fixture gives the tests a root key and a way to turn a key's folder into a real path. A set of
 * helpers builds key files byte by byte, apart from the store's own writer, so that tests can
 * compare a stored file with them or plant a damaged one. The last tests run store code in a child
 * process or in threads, where failures come back as exit codes or aborts and the parent does the
 * checking.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "platform/registry/regdump.h"

namespace registry {
namespace {

namespace fs = std::filesystem;

// Every test runs on a store of its own under a fresh XDG_CONFIG_HOME.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/kelmor-registry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    // Taken only after XDG_CONFIG_HOME points at the new folder, so the root can not resolve to
    // the user's real store.
    root_ = Key::CurrentUser();
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home_);
  }

  // Records a failure without ending the test and hands back a default Key, because a fatal ASSERT
  // can not be used in a function that returns a value.
  Key MustCreate(std::string_view path) {
    auto k = root_.Create(path, KEY_READ | KEY_WRITE);
    EXPECT_TRUE(k.has_value()) << (k ? "" : k.error().Message());
    return k ? k->key : Key();
  }

  // Takes a path as it lies on disk: separated by slashes, in the case the key was first created
  // with, and with names already escaped.
  fs::path Folder(std::string_view rel) const {
    return fs::path(home_) / "KELMOR" / "registry" / rel;
  }

  std::string home_;
  Key root_;
};

TEST_F(RegistryTest, StoreFolderFollowsXdgConfigHome) {
  EXPECT_EQ(StoreFolder(), home_ + "/KELMOR/registry");
  const char* home = std::getenv("HOME");
  // Copied before setenv below, which may invalidate the pointer getenv returned.
  const std::string saved = home ? home : "";
  ::setenv("XDG_CONFIG_HOME", "relative/path", 1);
  ::setenv("HOME", "/home/someone", 1);
  // A relative XDG_CONFIG_HOME is ignored and the folder falls back to .config under HOME. The
  // check is not fatal, so the code restoring HOME still runs.
  EXPECT_EQ(StoreFolder(), "/home/someone/.config/KELMOR/registry");
  // HOME belongs to the whole process and TearDown only undoes XDG_CONFIG_HOME, so later tests
  // would otherwise inherit the false value.
  if (home)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
}

TEST_F(RegistryTest, KeyNamesIgnoreCaseAndKeepTheirWriting) {
  auto first = root_.Create("SOFTWARE\\Kelmor\\R7.ZQ.asio", KEY_READ | KEY_WRITE);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->existed);
  EXPECT_EQ(first->key.Path(), "SOFTWARE\\Kelmor\\R7.ZQ.asio");

  auto again = root_.Create("software\\KELMOR\\r7.zq.ASIO", KEY_READ | KEY_WRITE);
  ASSERT_TRUE(again.has_value());
  // `existed` tells whether the full path was there before the call, and Path gives the stored
  // writing rather than the one asked for.
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(again->key.Path(), "SOFTWARE\\Kelmor\\R7.ZQ.asio");

  auto opened = root_.Open("Software\\kelmor", KEY_READ);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->Path(), "SOFTWARE\\Kelmor");
  EXPECT_EQ(opened->ReadSubKeyNames().value(), std::vector<std::string>{"R7.ZQ.asio"});
  EXPECT_TRUE(fs::is_directory(Folder("SOFTWARE/Kelmor/R7.ZQ.asio")));

  // A partly existing path counts as created.
  auto deeper = root_.Create("SOFTWARE\\KELMOR\\new", KEY_READ | KEY_WRITE);
  ASSERT_TRUE(deeper.has_value());
  EXPECT_FALSE(deeper->existed);
}

TEST_F(RegistryTest, SubKeysAreListedInFoldedOrder) {
  for (const char* name : {"beta", "Alpha", "gamma", "INSTANCE#0002", "INSTANCE#0001"}) {
    MustCreate(std::string("k\\") + name);
  }
  auto k = root_.Open("k", KEY_READ).value();
  // Plain byte order would put both INSTANCE names before "beta", since capitals sort below small
  // letters. Folding case puts them after "gamma".
  EXPECT_EQ(k.ReadSubKeyNames().value(),
            (std::vector<std::string>{"Alpha", "beta", "gamma", "INSTANCE#0001", "INSTANCE#0002"}));
}

TEST_F(RegistryTest, EveryValueTypeRoundTrips) {
  Key k = MustCreate("types");
  const std::vector<std::string> texts = {"one", "", "three"};
  const std::vector<uint8_t> blob = {0, 1, 0xFE, 0xFF};
  // Holds a two-byte UTF-8 character and a %TEMP% that must come back as written, because reading
  // does not expand it.
  ASSERT_TRUE(k.SetStringValue("sz", "caf\xC3\xA9 %TEMP%"));
  ASSERT_TRUE(k.SetExpandStringValue("expand", "%TEMP%\\x"));
  ASSERT_TRUE(k.SetDWordValue("dword", 0xFFFFFFFEu));
  // With the top and the lowest bit both set, a detour through a signed number or a double would
  // change the value.
  ASSERT_TRUE(k.SetQWordValue("qword", 0x8000000000000001ull));
  // The empty text in the middle must not be taken for the end of the list, which would lose
  // "three".
  ASSERT_TRUE(k.SetStringsValue("multi", texts));
  ASSERT_TRUE(k.SetStringsValue("multi_empty", std::vector<std::string>{}));
  ASSERT_TRUE(k.SetBinaryValue("binary", blob));
  ASSERT_TRUE(k.SetValue("none", REG_NONE, {}));
  ASSERT_TRUE(k.SetValue("bigendian", REG_DWORD_BIG_ENDIAN, std::vector<uint8_t>{0, 0, 0, 7}));
  // A type number without a getter of its own is kept as given, together with its raw bytes.
  ASSERT_TRUE(k.SetValue("odd", 0x1234, blob));

  // A handle opened afresh reads what the first one wrote.
  Key r = root_.Open("TYPES", KEY_READ).value();
  EXPECT_EQ(r.GetStringValue("sz")->text, "caf\xC3\xA9 %TEMP%");
  EXPECT_EQ(r.GetStringValue("sz")->type, REG_SZ);
  EXPECT_EQ(r.GetStringValue("expand")->text, "%TEMP%\\x");
  EXPECT_EQ(r.GetStringValue("expand")->type, REG_EXPAND_SZ);
  EXPECT_EQ(r.GetIntegerValue("dword")->value, 0xFFFFFFFEu);
  EXPECT_EQ(r.GetIntegerValue("dword")->type, REG_DWORD);
  EXPECT_EQ(r.GetIntegerValue("qword")->value, 0x8000000000000001ull);
  EXPECT_EQ(r.GetIntegerValue("qword")->type, REG_QWORD);
  EXPECT_EQ(r.GetStringsValue("multi").value(), texts);
  EXPECT_TRUE(r.GetStringsValue("multi_empty")->empty());
  EXPECT_EQ(r.GetBinaryValue("binary").value(), blob);
  EXPECT_EQ(r.GetValue("none")->type, REG_NONE);
  EXPECT_EQ(r.GetValue("bigendian")->data, (std::vector<uint8_t>{0, 0, 0, 7}));
  EXPECT_EQ(r.GetValue("odd")->type, 0x1234u);
  EXPECT_EQ(r.GetValue("odd")->data, blob);
  // Values are listed in the order they were first set, unlike subkeys, which are sorted.
  EXPECT_EQ(r.ReadValueNames().value(),
            (std::vector<std::string>{"sz", "expand", "dword", "qword", "multi", "multi_empty",
                                      "binary", "none", "bigendian", "odd"}));

  // Each getter reads only its own types.
  struct Case {
    const char* name;
    // One flag per getter, true where that getter must succeed on the named value.
    bool string, integer, strings, binary;
  };
  // The big-endian row is false throughout: GetIntegerValue refuses that type, and its bytes can
  // be had only through the untyped GetValue.
  for (const Case& c :
       {Case{"sz", true, false, false, false}, Case{"expand", true, false, false, false},
        Case{"dword", false, true, false, false}, Case{"qword", false, true, false, false},
        Case{"multi", false, false, true, false}, Case{"binary", false, false, false, true},
        Case{"bigendian", false, false, false, false}}) {
    SCOPED_TRACE(c.name);
    auto s = r.GetStringValue(c.name);
    auto i = r.GetIntegerValue(c.name);
    auto m = r.GetStringsValue(c.name);
    auto b = r.GetBinaryValue(c.name);
    EXPECT_EQ(s.has_value(), c.string);
    EXPECT_EQ(i.has_value(), c.integer);
    EXPECT_EQ(m.has_value(), c.strings);
    EXPECT_EQ(b.has_value(), c.binary);
    // error() may be taken only from a failed result, so a getter that succeeded puts a null
    // pointer in the list, skipped below.
    for (const base::Error* e : {s ? nullptr : &s.error(), i ? nullptr : &i.error(),
                                 m ? nullptr : &m.error(), b ? nullptr : &b.error()}) {
      if (e) {
        EXPECT_TRUE(IsError(*e, ErrUnexpectedType())) << e->Message();
      }
    }
  }
}

TEST_F(RegistryTest, DataThatDoesNotFitItsTypeIsRefused) {
  Key k = MustCreate("k");
  // A REG_DWORD needs exactly 4 bytes and a REG_QWORD 8, while REG_MULTI_SZ data that is not empty
  // must end in a zero byte.
  EXPECT_TRUE(IsError(k.SetValue("d", REG_DWORD, std::vector<uint8_t>{1, 2, 3}).error(),
                      ErrInvalidValue()));
  EXPECT_TRUE(
      IsError(k.SetValue("q", REG_QWORD, std::vector<uint8_t>{1}).error(), ErrInvalidValue()));
  EXPECT_TRUE(
      IsError(k.SetValue("m", REG_MULTI_SZ, std::vector<uint8_t>{'a'}).error(), ErrInvalidValue()));
  // The length 3 is given because the constructor would otherwise stop at the zero. Stored as it
  // is, this one text would read back as two, "a" and "b".
  const std::vector<std::string> with_nul = {std::string("a\0b", 3)};
  EXPECT_TRUE(IsError(k.SetStringsValue("m", with_nul).error(), ErrInvalidValue()));
  EXPECT_TRUE(k.ReadValueNames()->empty());
}

TEST_F(RegistryTest, ValueNamesIgnoreCaseAndKeepTheFirstWriting) {
  Key k = MustCreate("k");
  ASSERT_TRUE(k.SetDWordValue("ShowStats", 1));
  // Setting a value again under another case replaces its type and data in place but leaves the
  // name as first written.
  ASSERT_TRUE(k.SetStringValue("SHOWSTATS", "now a text"));
  EXPECT_EQ(k.ReadValueNames().value(), std::vector<std::string>{"ShowStats"});
  auto v = k.GetStringValue("showstats");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->text, "now a text");
  ASSERT_TRUE(k.DeleteValue("showSTATS"));
  EXPECT_TRUE(k.ReadValueNames()->empty());
}

TEST_F(RegistryTest, NotFoundIsToldApartFromOtherFailures) {
  Key k = MustCreate("k");
  auto key = root_.Open("k\\missing", KEY_READ);
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(IsError(key.error(), ErrNotExist()));
  EXPECT_EQ(key.error().Message(), "registry: key \"HKEY_CURRENT_USER\\k\\missing\" not found");

  auto value = k.GetStringValue("nothing");
  ASSERT_FALSE(value.has_value());
  EXPECT_TRUE(IsError(value.error(), ErrNotExist()));
  EXPECT_TRUE(IsError(k.DeleteValue("nothing").error(), ErrNotExist()));
  EXPECT_TRUE(IsError(root_.DeleteKey("nothing").error(), ErrNotExist()));
  EXPECT_TRUE(IsError(root_.DeleteTree("nothing").error(), ErrNotExist()));

  ASSERT_TRUE(k.SetDWordValue("n", 1));
  // The value exists but is no text. Keeping this apart from ErrNotExist lets a caller use a
  // default for a missing value without hiding one of the wrong type.
  auto wrong = k.GetStringValue("n");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_FALSE(IsError(wrong.error(), ErrNotExist()));
  EXPECT_TRUE(IsError(wrong.error(), ErrUnexpectedType()));
}

TEST_F(RegistryTest, DeleteKeyTreeAndDeletedHandles) {
  Key a = MustCreate("a\\b\\c");
  ASSERT_TRUE(a.SetStringValue("v", "x"));
  Key ab = root_.Open("a\\b", KEY_READ | KEY_WRITE).value();
  ASSERT_TRUE(ab.SetDWordValue("w", 2));

  // DeleteKey takes only a key without subkeys, and "a\b" still holds "c". DeleteTree below is the
  // call that removes a whole branch.
  auto refused = root_.DeleteKey("a\\b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsError(refused.error(), ErrHasSubKeys()));

  ASSERT_TRUE(root_.DeleteKey("A\\B\\C"));
  // The handle outlives its key. Reads and writes through it report ErrKeyDeleted, not
  // ErrNotExist, and the write does not bring the key back.
  auto gone = a.GetStringValue("v");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsError(gone.error(), ErrKeyDeleted()));
  EXPECT_TRUE(IsError(a.SetStringValue("v", "y").error(), ErrKeyDeleted()));

  MustCreate("a\\b\\c2\\d");
  ASSERT_TRUE(root_.DeleteTree("a"));
  EXPECT_TRUE(IsError(root_.Open("a", KEY_READ).error(), ErrNotExist()));
  EXPECT_FALSE(fs::exists(Folder("a")));

  // An empty path clears the key itself but keeps it.
  Key top = MustCreate("top");
  ASSERT_TRUE(top.SetDWordValue("x", 1));
  MustCreate("top\\sub");
  ASSERT_TRUE(top.DeleteTree(""));
  EXPECT_TRUE(top.ReadSubKeyNames()->empty());
  EXPECT_TRUE(top.ReadValueNames()->empty());
  EXPECT_TRUE(root_.Open("top", KEY_READ).has_value());

  Key closed = top;
  closed.Close();
  EXPECT_FALSE(closed.IsOpen());
  EXPECT_TRUE(IsError(closed.ReadValueNames().error(), ErrNotOpen()));
}

TEST_F(RegistryTest, AccessRightsOfTheHandleAreEnforced) {
  MustCreate("k");
  Key ro = root_.Open("k", KEY_READ).value();
  EXPECT_TRUE(IsError(ro.SetDWordValue("x", 1).error(), ErrAccessDenied()));
  // "x" was never stored, since the write above was refused, so this shows that rights are checked
  // before the value is looked up.
  EXPECT_TRUE(IsError(ro.DeleteValue("x").error(), ErrAccessDenied()));
  EXPECT_TRUE(IsError(ro.Create("sub", KEY_READ).error(), ErrAccessDenied()));
  // Opening an existing subkey needs no right of its own.
  EXPECT_TRUE(root_.Create("k\\sub", KEY_READ | KEY_WRITE).has_value());
  EXPECT_TRUE(ro.Create("SUB", KEY_READ).has_value());
  Key wo = root_.Open("k", KEY_WRITE).value();
  EXPECT_TRUE(wo.SetDWordValue("x", 1).has_value());
  // KEY_WRITE does not include reading, not even of a value this same handle has just set.
  EXPECT_TRUE(IsError(wo.GetIntegerValue("x").error(), ErrAccessDenied()));
}

TEST_F(RegistryTest, NamesAFileNameCanNotHoldAreEscaped) {
  struct Case {
    std::string name;
    std::string folder;
  };
  // A leading dot is escaped because the store keeps its own `.values` and `.lock` under such
  // names; in ".." escaping the first dot is enough. The percent sign is escaped so that decoding
  // stays unambiguous. UTF-8 bytes pass through unchanged.
  const Case cases[] = {
      {"a/b", "a%2Fb"},
      {"100%", "100%25"},
      {".hidden", "%2Ehidden"},
      {".", "%2E"},
      {"..", "%2E."},
      {"tab\there", "tab%09here"},
      {"del\x7F", "del%7F"},
      {"R7.ZQ.asio", "R7.ZQ.asio"},
      {"Gr\xC3\xBC\xC3\x9F", "Gr\xC3\xBC\xC3\x9F"},
      {"INSTANCE#0001", "INSTANCE#0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeName(c.name), c.folder);
    std::string back;
    ASSERT_TRUE(UnescapeName(c.folder, back));
    EXPECT_EQ(back, c.name);
    Key k = MustCreate("esc\\" + c.name);
    ASSERT_TRUE(k.SetStringValue("n", c.name));
    EXPECT_TRUE(fs::is_directory(Folder("esc/" + c.folder)));
  }
  auto names = root_.Open("esc", KEY_READ)->ReadSubKeyNames().value();
  // An equal count shows that no two names ended up in the same folder.
  EXPECT_EQ(names.size(), std::size(cases));
  for (const Case& c : cases) {
    EXPECT_NE(std::find(names.begin(), names.end(), c.name), names.end()) << c.name;
    EXPECT_EQ(root_.Open("esc\\" + c.name, KEY_READ)->GetStringValue("n")->text, c.name);
  }

  std::string ignored;
  // Refused in turn: digits that are not hexadecimal, an escape cut short, and an escape that
  // yields a backslash, which separates keys in a path and so can not be part of a name.
  EXPECT_FALSE(UnescapeName("bad%zz", ignored));
  EXPECT_FALSE(UnescapeName("cut%4", ignored));
  EXPECT_FALSE(UnescapeName("back%5Cslash", ignored));

  // Each of these has an empty name in its path: in the middle, at the start and at the end.
  for (const char* bad : {"a\\\\b", "\\lead", "trail\\"}) {
    auto k = root_.Create(bad, KEY_READ | KEY_WRITE);
    ASSERT_FALSE(k.has_value()) << bad;
    EXPECT_TRUE(IsError(k.error(), ErrInvalidName()));
  }
  // A single name may be 255 bytes long; 256 is one too many.
  EXPECT_TRUE(
      IsError(root_.Create(std::string(256, 'x'), KEY_ALL_ACCESS).error(), ErrInvalidName()));
  EXPECT_TRUE(root_.Create(std::string(255, 'x'), KEY_ALL_ACCESS).has_value());
}

// The bytes of a key file as the store writes them, built by hand.
std::vector<uint8_t> KeyFile(const std::vector<Value>& values, uint32_t count_override = 0) {
  // The layout is 8 marker bytes, the value count, then for each value its name length, name,
  // type, data length and data, and last a checksum.
  std::vector<uint8_t> b = {'K', 'L', 'M', 'R', 'K', 'E', 'Y', '1'};
  // Lowest byte first, so 0x01020304 becomes 4, 3, 2, 1.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // An override puts a false count under a correct checksum; 0 means the true count.
  u32(count_override ? count_override : static_cast<uint32_t>(values.size()));
  for (const Value& v : values) {
    u32(static_cast<uint32_t>(v.name.size()));
    b.insert(b.end(), v.name.begin(), v.name.end());
    u32(v.type);
    u32(static_cast<uint32_t>(v.data.size()));
    b.insert(b.end(), v.data.begin(), v.data.end());
  }
  // Must come last, as it covers every byte before it.
  u32(static_cast<uint32_t>(::crc32(0, b.data(), static_cast<uInt>(b.size()))));
  return b;
}

// A file that can not be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

TEST_F(RegistryTest, StoredFileFormatIsStable) {
  Key k = MustCreate("Fmt");
  ASSERT_TRUE(k.SetStringValue("Name", "ab"));
  ASSERT_TRUE(k.SetDWordValue("Count", 0x01020304));
  ASSERT_TRUE(k.SetStringsValue("L", std::vector<std::string>{"x", "yz"}));
  // A text is stored without a closing zero, while each text of a list has one, so {"x", "yz"}
  // takes 5 bytes.
  const std::vector<uint8_t> expected = KeyFile({{"Name", REG_SZ, {'a', 'b'}},
                                                 {"Count", REG_DWORD, {4, 3, 2, 1}},
                                                 {"L", REG_MULTI_SZ, {'x', 0, 'y', 'z', 0}}});
  EXPECT_EQ(ReadFile(Folder("Fmt/.values")), expected);
  // A finished write leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(Folder("Fmt/.values.tmp")));

  struct stat st {};
  ASSERT_EQ(::stat(Folder("Fmt/.values").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Folder("Fmt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A file written by hand in this format reads back.
  WriteFile(Folder("Fmt/.values"), KeyFile({{"Q", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0x80}}}));
  // The handle was opened before the file was replaced from outside, yet it reads the new content,
  // and "q" finds "Q".
  EXPECT_EQ(k.GetIntegerValue("q")->value, 0x8000000000000001ull);
}

TEST_F(RegistryTest, DamagedKeyFileIsAnErrorOfThatKeyOnly) {
  Key good = MustCreate("good");
  ASSERT_TRUE(good.SetDWordValue("ok", 1));
  const std::vector<uint8_t> valid = KeyFile({{"v", REG_SZ, {'h', 'i'}}});
  std::vector<uint8_t> flipped = valid;
  // Marker, count, name length and the one-byte name fill bytes 0 to 16, so byte 20 is the top
  // byte of the type. Unknown types are accepted, so it takes the checksum to notice this change.
  flipped[20] ^= 0x40;
  // Cuts off the 4 checksum bytes and the last data byte.
  std::vector<uint8_t> truncated(valid.begin(), valid.end() - 5);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The first four are damaged as bytes. The other six carry a correct checksum, so only checks of
  // the content can refuse them; "twice" counts as damage because names ignore case.
  const Case cases[] = {
      {"empty", {}},
      {"garbage", std::vector<uint8_t>(100, 0xAB)},
      {"flipped byte", flipped},
      {"truncated", truncated},
      {"huge count", KeyFile({{"v", REG_SZ, {'h'}}}, 0xFFFFFFFF)},
      {"count too high", KeyFile({{"v", REG_SZ, {'h'}}}, 2)},
      {"dword of 3 bytes", KeyFile({{"d", REG_DWORD, {1, 2, 3}}})},
      {"unterminated multi", KeyFile({{"m", REG_MULTI_SZ, {'a'}}})},
      {"twice", KeyFile({{"v", REG_SZ, {}}, {"V", REG_SZ, {}}})},
      {"name too long", KeyFile({{std::string(20000, 'n'), REG_SZ, {}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Key bad = MustCreate("bad");
    MustCreate("bad\\child");
    WriteFile(Folder("bad/.values"), c.bytes);

    auto v = bad.GetStringValue("v");
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(IsError(v.error(), ErrDamaged())) << v.error().Message();
    EXPECT_FALSE(IsError(v.error(), ErrNotExist()));
    EXPECT_TRUE(IsError(bad.ReadValueNames().error(), ErrDamaged()));
    // A write never replaces a file it could not read.
    EXPECT_TRUE(IsError(bad.SetDWordValue("new", 1).error(), ErrDamaged()));
    // The refused write must leave the damaged bytes as they were, so they can still be examined
    // or set aside.
    EXPECT_EQ(ReadFile(Folder("bad/.values")), c.bytes);
    // The rest of the store is unaffected; the damaged key's subkeys still work.
    EXPECT_EQ(bad.ReadSubKeyNames().value(), std::vector<std::string>{"child"});
    EXPECT_EQ(good.GetIntegerValue("ok")->value, 1u);

    std::string dump;
    // The single damaged key gives 1. It is marked in the text, and the dump still goes on to
    // "good", which follows it.
    EXPECT_EQ(DumpTree(root_, dump), 1);
    EXPECT_NE(dump.find("[HKEY_CURRENT_USER\\bad]\n! registry: damaged key file"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("[HKEY_CURRENT_USER\\good]\n\"ok\"=REG_DWORD:1\n"), std::string::npos);

    ASSERT_TRUE(root_.DeleteTree("bad"));
  }
}

TEST_F(RegistryTest, DamagedValuesGoAsideAndEachCopyIsKept) {
  Key key = MustCreate("k");
  ASSERT_TRUE(key.SetDWordValue("v", 1));
  // A readable file is not moved: with nothing damaged the answer is ErrNotExist.
  EXPECT_TRUE(IsError(key.KeepDamagedAside().error(), ErrNotExist()));
  for (int round = 0; round < 2; ++round) {
    std::vector<uint8_t> bytes = ReadFile(Folder("k/.values"));
    // Byte 12 is the lowest byte of the name length, right after the 8 marker bytes and the 4 of
    // the count. The flip turns the length 1 into 0 and breaks the checksum.
    bytes[12] ^= 0x01;
    WriteFile(Folder("k/.values"), bytes);
    auto aside = key.KeepDamagedAside();
    ASSERT_TRUE(aside) << aside.error().Message();
    // The second copy gets a number, so it does not overwrite the first.
    EXPECT_EQ(*aside, Folder(round == 0 ? "k/.values.bad" : "k/.values.bad.1").string());
    EXPECT_EQ(ReadFile(*aside), bytes);
    // The key now reads as one without values and takes new ones.
    EXPECT_TRUE(key.ReadValueNames()->empty());
    // Also writes a new file for the next round to damage.
    ASSERT_TRUE(key.SetDWordValue("v", 2));
  }
  EXPECT_TRUE(fs::exists(Folder("k/.values.bad")));
  EXPECT_EQ(key.GetIntegerValue("v")->value, 2u);
  // Deleting the key takes its copies with it.
  ASSERT_TRUE(root_.DeleteTree("k"));
  EXPECT_FALSE(fs::exists(Folder("k")));
}

// Runs `body` in a child process that sees the store folder mounted read-only (a mount
// namespace of its own); returns the child's exit code.
int InReadOnlyStore(const std::string& store, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Codes from 100 up name the setup step that failed, apart from the small codes of `body`. The
    // child leaves by _exit so that it does not run the exit handlers it inherited from the test
    // program.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(100);
    // Makes mounts private first; on a shared tree the ones below would spread to the parent's
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(101);
    // Binding the folder onto itself makes it a mount point, so it alone can be turned read-only.
    if (::mount(store.c_str(), store.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      ::_exit(102);
    // A separate step because Linux ignores the read-only flag when a bind mount is first made.
    if (::mount(nullptr, store.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      ::_exit(103);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 200 stands for a child that did not exit by itself, such as one ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// A read-only configuration folder still reads; writes fail with the folder's error.
TEST_F(RegistryTest, ReadOnlyStoreReads) {
  Key k = MustCreate("SOFTWARE\\ro");
  ASSERT_TRUE(k.SetDWordValue("v", 7));
  // In the second round there is no lock file and none can be created, yet reading must still
  // work.
  for (bool with_lock_file : {true, false}) {
    SCOPED_TRACE(with_lock_file);
    if (!with_lock_file) fs::remove(Folder(".lock"));
    const int rc = InReadOnlyStore(Folder("").string(), [] {
      // Asking for write access succeeds even here; only the write itself fails. Each return code
      // tells the parent which step went wrong, since a failed expectation in the child would not
      // reach it.
      auto key = Key::CurrentUser().Open("SOFTWARE\\ro", KEY_READ | KEY_WRITE);
      if (!key) return 1;
      auto v = key->GetIntegerValue("v");
      if (!v || v->value != 7) return 2;
      if (!key->ReadSubKeyNames()) return 3;
      auto w = key->SetDWordValue("v", 8);
      if (w || w.error().Message().find("Read-only file system") == std::string::npos) return 4;
      return 0;
    });
    EXPECT_EQ(rc, 0);
  }
}

TEST_F(RegistryTest, DumpShowsTheTree) {
  Key dev = MustCreate("SOFTWARE\\KELMOR\\devices");
  ASSERT_TRUE(dev.SetStringValue("Current", "Dummy \"1\""));
  Key inst = MustCreate("SOFTWARE\\KELMOR\\devices\\Dummy\\INSTANCE#0001");
  ASSERT_TRUE(inst.SetQWordValue("HttpPort", 51001));
  ASSERT_TRUE(inst.SetStringsValue("L", std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(inst.SetBinaryValue("B", std::vector<uint8_t>{0, 0xff}));
  std::string dump;
  EXPECT_EQ(DumpTree(root_.Open("software\\kelmor", KEY_READ).value(), dump), 0);
  // The paths show the stored writing although the key was opened in small letters. "Dummy" was
  // created only on the way to its subkey and is listed without values.
  EXPECT_EQ(dump,
            "[HKEY_CURRENT_USER\\SOFTWARE\\KELMOR]\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\KELMOR\\devices]\n"
            "\"Current\"=REG_SZ:\"Dummy \\\"1\\\"\"\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\KELMOR\\devices\\Dummy]\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\KELMOR\\devices\\Dummy\\INSTANCE#0001]\n"
            "\"HttpPort\"=REG_QWORD:51001\n"
            "\"L\"=REG_MULTI_SZ:[\"a\",\"b\"]\n"
            "\"B\"=REG_BINARY:hex:00,ff\n");
}

// A multiple of ten, so the subkeys come out even: one for every tenth write makes 12 per writer.
constexpr int kWritesPerWriter = 120;

// Each writer sets its own values in one shared key and creates its own subkeys; without the
// store lock, whole-file rewrites of the shared key would lose values.
void WriteMany(const std::string& tag) {
  Key root = Key::CurrentUser();
  for (int i = 0; i < kWritesPerWriter; ++i) {
    auto k = root.Create("shared", KEY_READ | KEY_WRITE);
    // Aborting works in both settings: a child process ends by a signal, which its parent sees,
    // and a thread takes the whole test program down.
    if (!k || !k->key.SetDWordValue(tag + std::to_string(i), static_cast<uint32_t>(i))) {
      std::abort();
    }
    if (i % 10 == 0 && !root.Create("shared\\" + tag + std::to_string(i), KEY_READ)) std::abort();
  }
}

void ExpectAllWritten(const Key& root, const std::vector<std::string>& tags) {
  Key k = root.Open("shared", KEY_READ).value();
  auto names = k.ReadValueNames();
  ASSERT_TRUE(names.has_value()) << names.error().Message();
  // Two writers make 240 values. A lost one shows here as a lower count, and the loop below names
  // it.
  EXPECT_EQ(names->size(), tags.size() * kWritesPerWriter);
  for (const std::string& tag : tags) {
    for (int i = 0; i < kWritesPerWriter; ++i) {
      auto v = k.GetIntegerValue(tag + std::to_string(i));
      ASSERT_TRUE(v.has_value()) << tag << i;
      EXPECT_EQ(v->value, static_cast<uint64_t>(i));
    }
  }
  EXPECT_EQ(k.ReadSubKeyNames()->size(), tags.size() * kWritesPerWriter / 10);
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  // The child inherits XDG_CONFIG_HOME and so writes to the same store as the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    WriteMany("child");
    ::_exit(0);
  }
  WriteMany("parent");
  int status = 0;
  // The child must be finished before the store is checked, or values it has yet to write would
  // look lost.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ExpectAllWritten(root_, {"child", "parent"});
}

TEST_F(RegistryTest, TwoThreadsWritingAtOnceLoseNothing) {
  // Not covered by the test with two processes: a lock owned by the process, as fcntl gives, would
  // keep processes apart but not two threads of one.
  std::thread a([] { WriteMany("a"); });
  std::thread b([] { WriteMany("b"); });
  a.join();
  b.join();
  ExpectAllWritten(root_, {"a", "b"});
}

}  // namespace
}  // namespace registry
