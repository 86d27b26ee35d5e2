/*
 * Saves C++ records into a registry key, loads them back, and checks the values, the key layout
 * and the error texts. Each record lists its members in a static Fields() table, and save and load
 * walk that table. Plain members become values of the key, while nested records, lists of records,
 * maps and pointed-to records get subkeys, unless a tag says otherwise. RecordTest puts a fresh
 * key under a temporary directory for each test; the conversion, tag and default tests need no
 * fixture. Many expectations are exact strings, so a change to a type name, member order or number
 * format shows up here.
 */
#include "platform/winregistry/winregistry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/registry/regdump.h"
#include "tools/crypto/crypto.h"
#include "tools/perm/perm.h"

namespace winregistry {
namespace {

namespace fs = std::filesystem;
using registry::KEY_READ;
using registry::KEY_WRITE;

// The signed 16-bit base with a negative enumerator checks sign extension: kBack is expected in
// the registry as the DWORD 4294967295, not 65535.
enum class Mode : int16_t { kOff = 0, kOn = 1, kBack = -1 };

// A type with a text form that refuses everything but "low" and "high".
struct Level {
  int value = 0;
  // Fails for any value but 1 and 2, so a default Level, whose value is 0, has no text. Tests use
  // that to check how save and stringmarshal treat a text form that fails.
  base::Result<std::string> MarshalText() const {
    if (value == 1) return std::string("low");
    if (value == 2) return std::string("high");
    return base::Fail(base::Error::New("no text for this level"));
  }
  // On a refused text, value keeps what it had before the call.
  base::Status UnmarshalText(std::string_view text) {
    if (text == "low") {
      value = 1;
    } else if (text == "high") {
      value = 2;
    } else {
      return base::Fail(base::Error::New("not a level"));
    }
    return {};
  }
  friend bool operator==(const Level&, const Level&) = default;
};

// A UUID-like text form: a text of the wrong length fails with the UUID-length error.
struct Uuid {
  std::string text;
  base::Result<std::string> MarshalText() const { return text; }
  // A UUID written with hyphens has 36 characters. The wrapped error must still be recognised as
  // ErrInvalidUUIDLength, because stringunmarshal answers that one with a zero value where other
  // refusals become errors.
  base::Status UnmarshalText(std::string_view t) {
    if (t.size() != 36) return base::Fail(base::Error::WrapContext(ErrInvalidUUIDLength(), "uuid"));
    text = t;
    return {};
  }
};

struct Slot {
  uint32_t HttpPort = 0;
  std::string Name;
  friend bool operator==(const Slot&, const Slot&) = default;
  // The table is built on the first call and then shared by reference. The tag ",omitempty" has
  // nothing before the comma, so the value keeps the member's own name, and an empty Name is not
  // written.
  static const auto& Fields() {
    static const auto t =
        reflect::MakeTable<Slot>("Slot", reflect::Field("HttpPort", &Slot::HttpPort),
                                 reflect::Field("Name", &Slot::Name).Registry(",omitempty"));
    return t;
  }
};

struct Inner {
  int32_t A = 0;
  std::string B;
  friend bool operator==(const Inner&, const Inner&) = default;
  static const auto& Fields() {
    static const auto t = reflect::MakeTable<Inner>("Inner", reflect::Field("A", &Inner::A),
                                                    reflect::Field("B", &Inner::B));
    return t;
  }
};

// One member of every shape the records use.
struct All {
  bool ShowStats = false;
  bool IsInstalled = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  // Stored as a QWORD: the expected form of -1 is 18446744073709551615, which relies on long
  // having 64 bits on this platform.
  long Word = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  unsigned long UWord = 0;
  float F32 = 0;
  double F64 = 0;
  Mode M = Mode::kOff;
  std::string Text;
  crypto::PasswordEncrypted AdminPassword;
  perm::Access Rights;
  Level Lvl;
  Inner Sub;
  // Has the same type as Sub but is tagged ",embed", so its A and B are written straight into the
  // parent's key instead of a subkey. A parent member stored as "A" or "B" would collide with
  // them.
  Inner Emb;
  std::vector<Slot> Slots;
  std::vector<std::shared_ptr<Slot>> PSlots;
  std::vector<std::string> Names;
  std::vector<int32_t> Numbers;
  std::array<uint16_t, 3> Fixed{};
  std::map<int64_t, Slot> ByPort;
  std::map<std::string, std::unique_ptr<Slot>> ByName;
  std::unique_ptr<Inner> PInner;

  // The order of the entries is the order in which values appear in the expected dump. The tags
  // cover the variants: "-" skips a member, a plain word renames the value, and ",embed" or
  // ",omitempty" sets an option without renaming.
  static const auto& Fields() {
    using reflect::Field;
    static const auto t = reflect::MakeTable<All>(
        "All", Field("ShowStats", &All::ShowStats),
        Field("IsInstalled", &All::IsInstalled).Registry("-"), Field("I8", &All::I8),
        Field("I16", &All::I16), Field("I32", &All::I32), Field("I64", &All::I64),
        Field("Word", &All::Word), Field("U8", &All::U8), Field("U16", &All::U16),
        Field("U32", &All::U32), Field("U64", &All::U64), Field("UWord", &All::UWord),
        Field("F32", &All::F32), Field("F64", &All::F64).Registry("Double"), Field("M", &All::M),
        Field("Text", &All::Text), Field("AdminPassword", &All::AdminPassword),
        Field("Rights", &All::Rights), Field("Lvl", &All::Lvl), Field("Sub", &All::Sub),
        Field("Emb", &All::Emb).Registry(",embed"), Field("Slots", &All::Slots),
        Field("PSlots", &All::PSlots), Field("Names", &All::Names).Registry(",omitempty"),
        Field("Numbers", &All::Numbers), Field("Fixed", &All::Fixed), Field("ByPort", &All::ByPort),
        Field("ByName", &All::ByName), Field("PInner", &All::PInner));
    return t;
  }
};

class RecordTest : public ::testing::Test {
 protected:
  // The environment variable has to be set before the key is created, because the registry keeps
  // its files below that directory. mkdtemp overwrites the X characters in place, hence the
  // writable char array rather than a string literal.
  void SetUp() override {
    char tmpl[] = "/tmp/kelmor-winregistry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    key_ = Key::CurrentUser().Create("SOFTWARE\\KELMOR\\test", KEY_READ | KEY_WRITE).value().key;
  }
  // Clears the variable as well as the files, so a later test can't pick up a directory that has
  // been removed.
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home_);
  }
  // Opens a subkey that must already exist, with write access, so a test can alter stored data
  // between a save and a load.
  Key Sub(std::string_view path) { return key_.Open(path, KEY_READ | KEY_WRITE).value(); }
  // Gives the direct children only. Callers compare the list in text order, where "12" comes
  // before "7".
  std::vector<std::string> SubKeys(std::string_view path) {
    return key_.Open(path, KEY_READ).value().ReadSubKeyNames().value();
  }
  std::string home_;
  Key key_;
};

// Values are picked so that a wrong conversion shows. U32 and U64 lie above the signed maximum of
// their width, the signed members are negative, F64 invites exponent notation, and Text holds a
// character outside ASCII. PSlots and ByName each carry a null pointer, which the two containers
// treat differently.
All Filled() {
  All a;
  a.ShowStats = true;
  // Set to true so that skipping is visible: the member is tagged "-", and the loaded copy must
  // still hold false.
  a.IsInstalled = true;
  a.I8 = -8;
  a.I16 = -16;
  a.I32 = -2;
  a.I64 = -64;
  a.Word = -1;
  a.U8 = 250;
  a.U16 = 65000;
  a.U32 = 4000000000u;
  a.U64 = 18000000000000000000ull;
  a.UWord = 7;
  // Widened to double before it is formatted, so the stored text is 0.10000000149011612, which
  // still reads back as the same float.
  a.F32 = 0.1f;
  a.F64 = 1e21;
  a.M = Mode::kBack;
  a.Text = "caf\xC3\xA9";
  a.AdminPassword = crypto::PasswordEncrypted("EPprdvFS6bmThmQb+he33G==");
  // The dump expects "xvw" for this input, so the stored text is the type's own normalised form
  // and not the text it was given.
  a.Rights.UnmarshalText("wx");
  a.Lvl.value = 2;
  a.Sub = {5, "sub"};
  a.Emb = {-6, "emb"};
  // The second slot's empty Name is left out on save. It still compares equal after loading,
  // because a new Slot starts with an empty Name.
  a.Slots = {{51001, "one"}, {51002, ""}};
  a.PSlots = {std::make_shared<Slot>(Slot{1, "p"}), nullptr};
  // The empty text in the middle must survive, so the stored list can't treat an empty string as
  // its end.
  a.Names = {"a", "", "c"};
  a.Numbers = {-1, 0, 2147483647};
  a.Fixed = {1, 2, 3};
  a.ByPort = {{7, {7, "seven"}}, {12, {12, "twelve"}}};
  a.ByName["x"] = std::make_unique<Slot>(Slot{9, "nine"});
  a.ByName["null"] = nullptr;
  a.PInner = std::make_unique<Inner>(Inner{3, "pointed"});
  return a;
}

// Members are compared one by one, since All has no equality of its own and its pointers have to
// be compared by what they point to.
TEST_F(RecordTest, EveryShapeRoundTrips) {
  const All a = Filled();
  ASSERT_TRUE(save(key_, a));
  All b;
  ASSERT_TRUE(load(key_, &b));
  EXPECT_TRUE(b.ShowStats);
  EXPECT_FALSE(b.IsInstalled);
  EXPECT_EQ(b.I8, -8);
  EXPECT_EQ(b.I16, -16);
  EXPECT_EQ(b.I32, -2);
  EXPECT_EQ(b.I64, -64);
  EXPECT_EQ(b.Word, -1);
  EXPECT_EQ(b.U8, 250);
  EXPECT_EQ(b.U16, 65000);
  EXPECT_EQ(b.U32, 4000000000u);
  EXPECT_EQ(b.U64, 18000000000000000000ull);
  EXPECT_EQ(b.UWord, 7u);
  EXPECT_EQ(b.F32, 0.1f);
  EXPECT_EQ(b.F64, 1e21);
  EXPECT_EQ(b.M, Mode::kBack);
  EXPECT_EQ(b.Text, a.Text);
  EXPECT_EQ(b.AdminPassword, a.AdminPassword);
  EXPECT_EQ(b.Rights, a.Rights);
  EXPECT_EQ(b.Lvl, a.Lvl);
  EXPECT_EQ(b.Sub, a.Sub);
  EXPECT_EQ(b.Emb, a.Emb);
  EXPECT_EQ(b.Slots, a.Slots);
  // Size and pointers are asserted before the elements are dereferenced, so a failed load ends the
  // test instead of crashing it.
  ASSERT_EQ(b.PSlots.size(), 2u);
  ASSERT_TRUE(b.PSlots[0] && b.PSlots[1]);
  EXPECT_EQ(*b.PSlots[0], *a.PSlots[0]);
  EXPECT_EQ(*b.PSlots[1], Slot{});  // a null element is saved as an empty record
  EXPECT_EQ(b.Names, a.Names);
  EXPECT_EQ(b.Numbers, a.Numbers);
  EXPECT_EQ(b.Fixed, a.Fixed);
  EXPECT_EQ(b.ByPort, a.ByPort);
  ASSERT_EQ(b.ByName.size(), 1u);  // the null entry is skipped
  EXPECT_EQ(*b.ByName.at("x"), *a.ByName.at("x"));
  ASSERT_TRUE(b.PInner);
  EXPECT_EQ(*b.PInner, *a.PInner);
}

// Pins the stored form itself. A round trip alone would still pass if save and load changed their
// format together, and data already stored would then become unreadable.
TEST_F(RecordTest, RegistryFormOfEachMember) {
  ASSERT_TRUE(save(key_, Filled()));
  std::string dump;
  ASSERT_EQ(registry::DumpTree(key_, dump), 0);
  // Narrow signed members are extended to 32 bits and shown unsigned: -8 becomes 4294967296 - 8 =
  // 4294967288. The 64-bit ones use a QWORD, so -64 becomes 18446744073709551552. Values follow
  // table order, which puts Emb's A and B between Lvl and Names, while subkeys are sorted as text.
  // The null in PSlots leaves an empty subkey "1" to hold its position; the null in ByName leaves
  // nothing.
  EXPECT_EQ(dump,
            "[HKEY_CURRENT_USER\\SOFTWARE\\KELMOR\\test]\n"
            "\"ShowStats\"=REG_DWORD:1\n"
            "\"I8\"=REG_DWORD:4294967288\n"
            "\"I16\"=REG_DWORD:4294967280\n"
            "\"I32\"=REG_DWORD:4294967294\n"
            "\"I64\"=REG_QWORD:18446744073709551552\n"
            "\"Word\"=REG_QWORD:18446744073709551615\n"
            "\"U8\"=REG_DWORD:250\n"
            "\"U16\"=REG_DWORD:65000\n"
            "\"U32\"=REG_DWORD:4000000000\n"
            "\"U64\"=REG_QWORD:18000000000000000000\n"
            "\"UWord\"=REG_QWORD:7\n"
            "\"F32\"=REG_SZ:\"0.10000000149011612\"\n"
            "\"Double\"=REG_SZ:\"1000000000000000000000\"\n"
            "\"M\"=REG_DWORD:4294967295\n"
            "\"Text\"=REG_SZ:\"caf\xC3\xA9\"\n"
            "\"AdminPassword\"=REG_SZ:\"EPprdvFS6bmThmQb+he33G==\"\n"
            "\"Rights\"=REG_SZ:\"xvw\"\n"
            "\"Lvl\"=REG_SZ:\"high\"\n"
            "\"A\"=REG_DWORD:4294967290\n"
            "\"B\"=REG_SZ:\"emb\"\n"
            "\"Names\"=REG_MULTI_SZ:[\"a\",\"\",\"c\"]\n"
            "\"Numbers\"=REG_MULTI_SZ:[\"-1\",\"0\",\"2147483647\"]\n"
            "\"Fixed\"=REG_MULTI_SZ:[\"1\",\"2\",\"3\"]\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\KELMOR\\test\\ByName]\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\KELMOR\\test\\ByName\\x]\n"
            "\"HttpPort\"=REG_DWORD:9\n"
            "\"Name\"=REG_SZ:\"nine\"\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\KELMOR\\test\\ByPort]\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\KELMOR\\test\\ByPort\\12]\n"
            "\"HttpPort\"=REG_DWORD:12\n"
            "\"Name\"=REG_SZ:\"twelve\"\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\KELMOR\\test\\ByPort\\7]\n"
            "\"HttpPort\"=REG_DWORD:7\n"
            "\"Name\"=REG_SZ:\"seven\"\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\KELMOR\\test\\PInner]\n"
            "\"A\"=REG_DWORD:3\n"
            "\"B\"=REG_SZ:\"pointed\"\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\KELMOR\\test\\PSlots]\n"
            "\"Count\"=REG_DWORD:2\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\KELMOR\\test\\PSlots\\0]\n"
            "\"HttpPort\"=REG_DWORD:1\n"
            "\"Name\"=REG_SZ:\"p\"\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\KELMOR\\test\\PSlots\\1]\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\KELMOR\\test\\Slots]\n"
            "\"Count\"=REG_DWORD:2\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\KELMOR\\test\\Slots\\0]\n"
            "\"HttpPort\"=REG_DWORD:51001\n"
            "\"Name\"=REG_SZ:\"one\"\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\KELMOR\\test\\Slots\\1]\n"
            "\"HttpPort\"=REG_DWORD:51002\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\KELMOR\\test\\Sub]\n"
            "\"A\"=REG_DWORD:5\n"
            "\"B\"=REG_SZ:\"sub\"\n");
}

struct Params {
  bool ShowStats = false;
  bool IsInstalled = false;
  static const auto& Fields() {
    static const auto t = reflect::MakeTable<Params>(
        "Params", reflect::Field("ShowStats", &Params::ShowStats),
        reflect::Field("IsInstalled", &Params::IsInstalled).Registry("-"));
    return t;
  }
};

// Save and Load with a name work on that subkey, whereas save and load work on the key they are
// given. A value that is absent leaves its member alone, but a named subkey that is absent is an
// error.
TEST_F(RecordTest, SkippedMemberAndMissingValue) {
  ASSERT_TRUE(Save(key_, "p", Params{true, true}));
  EXPECT_EQ(Sub("p").ReadValueNames().value(), std::vector<std::string>{"ShowStats"});
  ASSERT_TRUE(Sub("p").DeleteValue("ShowStats"));
  // Both members start as true, so a load that reset absent or skipped members to false would be
  // caught.
  Params p{true, true};
  ASSERT_TRUE(Load(key_, "p", &p));
  EXPECT_TRUE(p.ShowStats);
  EXPECT_TRUE(p.IsInstalled);

  auto missing = Load(key_, "nope", &p);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsError(missing.error(), registry::ErrNotExist()));
}

// List and Flags are written even when empty; Levels and Texts are not. The element types differ
// in how they become text: records get subkeys, bool has no text form, Level brings its own, and
// strings are stored as they are.
struct Slots {
  std::vector<Slot> List;
  std::vector<bool> Flags;
  std::vector<Level> Levels;
  std::vector<std::string> Texts;
  static const auto& Fields() {
    static const auto t = reflect::MakeTable<Slots>(
        "Slots", reflect::Field("List", &Slots::List), reflect::Field("Flags", &Slots::Flags),
        reflect::Field("Levels", &Slots::Levels).Registry(",omitempty"),
        reflect::Field("Texts", &Slots::Texts).Registry(",omitempty"));
    return t;
  }
};

// Saving a list makes its subkey match the list exactly, so leftovers from a longer list, and any
// other subkey found there, are removed.
TEST_F(RecordTest, ListOfRecordsShrinksAndCleansItsKey) {
  Slots s;
  for (uint32_t i = 0; i < 5; ++i) s.List.push_back({i, "s" + std::to_string(i)});
  ASSERT_TRUE(save(key_, s));
  // The extra key has a child of its own, so the cleanup has to delete whole trees. With the
  // elements 0 to 4 it makes six subkeys.
  ASSERT_TRUE(key_.Create("List\\foreign\\deep", KEY_READ | KEY_WRITE));
  EXPECT_EQ(SubKeys("List").size(), 6u);

  s.List.resize(3);
  ASSERT_TRUE(save(key_, s));
  EXPECT_EQ(SubKeys("List"), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(Sub("List").GetIntegerValue("Count")->value, 3u);
  Slots back;
  ASSERT_TRUE(load(key_, &back));
  EXPECT_EQ(back.List, s.List);

  // An empty list still writes a Count of 0. That is what lets the next load clear the three
  // elements in back, because without a Count the member would stay as it was.
  s.List.clear();
  ASSERT_TRUE(save(key_, s));
  EXPECT_TRUE(SubKeys("List").empty());
  EXPECT_EQ(Sub("List").GetIntegerValue("Count")->value, 0u);
  ASSERT_TRUE(load(key_, &back));
  EXPECT_TRUE(back.List.empty());
}

// On load, Count decides the length of the list, not the number of subkeys. Each row damages a
// freshly saved list of two and loads it over a different list.
TEST_F(RecordTest, CountOfAListOfRecords) {
  ASSERT_TRUE(save(key_, Slots{{{1, "a"}, {2, "b"}}, {}, {}, {}}));
  // Starting from a recognisable element tells a list that was left alone from one that was
  // replaced.
  const Slots untouched{{{9, "kept"}}, {}, {}, {}};
  struct Case {
    const char* what;
    std::function<void(const Key&)> change;
    std::vector<Slot> expected;
    bool fails;
  };
  // A Count of 4 over two subkeys gives two stored elements and two zero ones. A Count that is
  // absent or not a DWORD leaves the member alone without an error, while 0xFFFFFFFF fails with
  // ErrCountTooLarge and also leaves it alone. An element that can't be read becomes a zero
  // element, losing its readable HttpPort too, so the later ones keep their positions.
  const Case cases[] = {
      {"more than the subkeys",
       [](const Key& k) { k.SetDWordValue("Count", 4); },
       {{1, "a"}, {2, "b"}, {}, {}},
       false},
      {"missing", [](const Key& k) { k.DeleteValue("Count"); }, untouched.List, false},
      {"not a DWORD", [](const Key& k) { k.SetQWordValue("Count", 2); }, untouched.List, false},
      {"a text", [](const Key& k) { k.SetStringValue("Count", "2"); }, untouched.List, false},
      {"one more than the subkeys",
       [](const Key& k) { k.SetDWordValue("Count", 3); },
       {{1, "a"}, {2, "b"}, {}},
       false},
      {"damaged", [](const Key& k) { k.SetDWordValue("Count", 0xFFFFFFFF); }, untouched.List, true},
      {"element unreadable",
       [](const Key& k) {
         // The subkey "1" exists from the save, so Create opens it here and the number replaces
         // the stored Name.
         k.Create("1", KEY_READ | KEY_WRITE)
             ->key.SetDWordValue("Name", 5);  // a number where a text belongs
       },
       {{1, "a"}, {}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the previous row's change, so the rows don't depend on their order.
    ASSERT_TRUE(save(key_, Slots{{{1, "a"}, {2, "b"}}, {}, {}, {}}));
    c.change(Sub("List"));
    Slots s = untouched;
    auto r = load(key_, &s);
    EXPECT_EQ(r.has_value(), !c.fails);
    if (c.fails) {
      EXPECT_TRUE(IsError(r.error(), ErrCountTooLarge())) << r.error().Message();
    }
    EXPECT_EQ(s.List, c.expected);
  }
}

// Lists of anything but records are stored as one multi-string value, and each element goes
// through the same text conversion as stringmarshal.
TEST_F(RecordTest, ListsOfTexts) {
  ASSERT_TRUE(key_.SetStringsValue("Texts", std::vector<std::string>{"old"}));
  ASSERT_TRUE(save(key_, Slots{}));                     // empty with omitempty: the old value stays
  EXPECT_TRUE(key_.GetStringsValue("Flags")->empty());  // empty without it: written
  EXPECT_EQ(key_.GetStringsValue("Texts").value(), std::vector<std::string>{"old"});

  // bool has no text form, so a list with elements is refused. The empty Flags above could be
  // saved because there was no element to convert.
  Slots flags;
  flags.Flags = {true, false};
  auto refused = save(key_, flags);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsError(refused.error(), ErrInvalidStringValue()));
  EXPECT_EQ(refused.error().Message(), "invalid string value");
  // The elements are converted before the value is written, so a refused list does not leave half
  // of itself behind.
  EXPECT_TRUE(key_.GetStringsValue("Flags")->empty());  // as the first save wrote it

  // Elements with a text form: a value of another type fails the load; for other element
  // types the member stays as it was.
  ASSERT_TRUE(key_.SetDWordValue("Levels", 1));
  ASSERT_TRUE(key_.SetDWordValue("Texts", 1));
  Slots s;
  s.Texts = {"kept"};
  auto r = load(key_, &s);
  ASSERT_FALSE(r.has_value());
  // Level's name is taken from reflect::TypeName, so the expected text follows whatever spelling
  // that function gives.
  EXPECT_EQ(r.error().Message(),
            "reg: cannot unmarshal string into field Slots.Levels of type std::vector<" +
                reflect::TypeName<Level>() + ">");
  // Only Levels is repaired; Texts still holds a number, and the load now succeeds with "kept" in
  // place.
  ASSERT_TRUE(key_.SetStringsValue("Levels", std::vector<std::string>{"low", "high"}));
  ASSERT_TRUE(load(key_, &s));
  EXPECT_EQ(s.Texts, std::vector<std::string>{"kept"});
  ASSERT_EQ(s.Levels.size(), 2u);
  EXPECT_EQ(s.Levels[1].value, 2);
  // One element that its type refuses fails the whole load; the list is not shortened to the good
  // ones.
  ASSERT_TRUE(key_.SetStringsValue("Levels", std::vector<std::string>{"low", "medium"}));
  EXPECT_TRUE(IsError(load(key_, &s).error(), ErrUnmarshalType()));
}

// One member for each way a single value is read: as a flag, as a signed or unsigned integer, as a
// number kept as text, as plain text, and through UnmarshalText.
struct Typed {
  bool Flag = false;
  int32_t Number = 0;
  uint16_t Small = 0;
  double Real = 0;
  float Single = 0;
  std::string Text;
  Level Lvl;
  perm::Access Rights;
  static const auto& Fields() {
    using reflect::Field;
    static const auto t = reflect::MakeTable<Typed>(
        "Typed", Field("Flag", &Typed::Flag), Field("Number", &Typed::Number),
        Field("Small", &Typed::Small), Field("Real", &Typed::Real), Field("Single", &Typed::Single),
        Field("Text", &Typed::Text), Field("Lvl", &Typed::Lvl), Field("Rights", &Typed::Rights));
    return t;
  }
};

// Each row stores a single value in an emptied key, so an error can come only from that value.
// Members without a value don't fail the load.
TEST_F(RecordTest, ValuesOfTheWrongTypeFailTheLoad) {
  struct Case {
    const char* name;
    std::function<void(const Key&)> put;
    const char* message;  // empty: the load succeeds
  };
  // Integer members accept a DWORD or a QWORD and drop the bits that don't fit, but refuse text
  // and binary. Floating members are the reverse: they need text, so the DWORD 1 is refused. 1e39
  // fails for Single because it is beyond the range of float. Expandable strings are accepted
  // wherever text is.
  const Case cases[] = {
      {"Flag", [](const Key& k) { k.SetStringValue("Flag", "1"); },
       "reg: cannot unmarshal bool into field Typed.Flag of type bool"},
      {"Flag", [](const Key& k) { k.SetQWordValue("Flag", 1ull << 40); }, ""},
      {"Number", [](const Key& k) { k.SetStringValue("Number", "1"); },
       "reg: cannot unmarshal int into field Typed.Number of type int32_t"},
      {"Small", [](const Key& k) { k.SetBinaryValue("Small", std::vector<uint8_t>{1}); },
       "reg: cannot unmarshal uint into field Typed.Small of type uint16_t"},
      {"Small", [](const Key& k) { k.SetQWordValue("Small", 0x10002); }, ""},
      {"Real", [](const Key& k) { k.SetStringValue("Real", "abc"); },
       "reg: cannot unmarshal float into field Typed.Real of type double"},
      {"Real", [](const Key& k) { k.SetDWordValue("Real", 1); },
       "reg: cannot unmarshal float into field Typed.Real of type double"},
      {"Real", [](const Key& k) { k.SetExpandStringValue("Real", "2.5"); }, ""},
      {"Single", [](const Key& k) { k.SetStringValue("Single", "1e39"); },
       "reg: cannot unmarshal float into field Typed.Single of type float"},
      {"Text", [](const Key& k) { k.SetDWordValue("Text", 1); },
       "reg: cannot unmarshal string into field Typed.Text of type std::string"},
      {"Text", [](const Key& k) { k.SetExpandStringValue("Text", "%HOME%"); }, ""},
      {"Lvl", [](const Key& k) { k.SetStringValue("Lvl", "medium"); },
       "reg: cannot unmarshal string into field Typed.Lvl of type "},
      {"Lvl", [](const Key& k) { k.SetDWordValue("Lvl", 1); },
       "reg: cannot unmarshal string into field Typed.Lvl of type "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The empty path clears what is below key_, and key_ itself can still be written afterwards.
    ASSERT_TRUE(key_.DeleteTree(""));
    c.put(key_);
    Typed t;
    auto r = load(key_, &t);
    if (c.message[0] == '\0') {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsError(r.error(), ErrUnmarshalType()));
    // Only the start of the message is compared, because the rows for Lvl stop before the type
    // name.
    EXPECT_EQ(r.error().Message().substr(0, std::string_view(c.message).size()), c.message);
  }
  // The table checks only that these odd values are accepted; here their results are checked.
  // 0x10002 keeps its low 16 bits and gives 2. Bit 40 alone must read as true, so the flag is
  // tested on all 64 bits and not after a cut to 32.
  Typed t;
  ASSERT_TRUE(key_.DeleteTree(""));
  ASSERT_TRUE(key_.SetQWordValue("Small", 0x10002));
  ASSERT_TRUE(key_.SetQWordValue("Flag", 1ull << 40));
  ASSERT_TRUE(key_.SetExpandStringValue("Real", "2.5"));
  ASSERT_TRUE(load(key_, &t));
  EXPECT_EQ(t.Small, 2);  // cut to the member's width
  EXPECT_TRUE(t.Flag);
  EXPECT_EQ(t.Real, 2.5);
}

// Absent values are not treated alike: a member with its own text form is reset, while a plain
// string keeps what it had.
TEST_F(RecordTest, TextFormsAbsentOrRefused) {
  Typed t;
  t.Lvl.value = 1;
  t.Rights.UnmarshalText("A");
  t.Text = "kept";
  ASSERT_TRUE(load(key_, &t));  // nothing stored
  EXPECT_EQ(t.Lvl.value, 0);    // a text form that is absent reads as its zero value
  EXPECT_EQ(t.Rights.String(), "");
  EXPECT_EQ(t.Text, "kept");  // a text that is absent stays

  t.Lvl.value = 3;  // has no text: nothing is written for it
  ASSERT_TRUE(save(key_, t));
  EXPECT_TRUE(IsError(key_.GetValue("Lvl").error(), registry::ErrNotExist()));
  // The stored "S" comes back as "SAxvwsp", so the parser adds the rights that S brings with it; a
  // plain copy of the text would give just "S".
  ASSERT_TRUE(key_.SetStringValue("Rights", "S"));
  ASSERT_TRUE(load(key_, &t));
  EXPECT_EQ(t.Rights.String(), "SAxvwsp");  // read through its own UnmarshalText
}

// Pairs an ordered map with integer keys and records held by value with an unordered map with text
// keys and records held by pointer, so both kinds of container and entry are covered.
struct Ports {
  std::map<int64_t, Slot> ByPort;
  std::unordered_map<std::string, std::shared_ptr<Slot>> ByName;
  static const auto& Fields() {
    static const auto t =
        reflect::MakeTable<Ports>("Ports", reflect::Field("ByPort", &Ports::ByPort),
                                  reflect::Field("ByName", &Ports::ByName));
    return t;
  }
};

// Each entry is a subkey named after its key, and integer keys are written in decimal. As with
// lists, a save removes the subkeys of entries that are gone.
TEST_F(RecordTest, MapsOfRecords) {
  Ports p;
  p.ByPort = {{7, {7, "a"}}, {12, {12, "b"}}, {-3, {3, "c"}}};
  ASSERT_TRUE(save(key_, p));
  EXPECT_EQ(SubKeys("ByPort"), (std::vector<std::string>{"-3", "12", "7"}));

  p.ByPort.erase(-3);
  p.ByName = {{"Main", std::make_shared<Slot>(Slot{1, ""})}, {"gone", nullptr}};
  ASSERT_TRUE(save(key_, p));
  EXPECT_EQ(SubKeys("ByPort"), (std::vector<std::string>{"12", "7"}));
  EXPECT_EQ(SubKeys("ByName"), std::vector<std::string>{"Main"});

  Ports back;
  // The entry 99 is not stored, so it must disappear: loading replaces the map and does not merge
  // into it.
  back.ByPort[99] = {};
  ASSERT_TRUE(load(key_, &back));
  EXPECT_EQ(back.ByPort, p.ByPort);
  ASSERT_EQ(back.ByName.size(), 1u);
  EXPECT_EQ(back.ByName.at("Main")->HttpPort, 1u);

  // An entry that can not be read is left out; a name that is no key fails the load.
  ASSERT_TRUE(Sub("ByPort\\12").SetStringValue("HttpPort", "x"));
  // HttpPort of entry 12 is now a text, so only entry 7 remains. A list would keep a zero element
  // in its place, but a map has no positions to preserve.
  ASSERT_TRUE(load(key_, &back));
  EXPECT_EQ(back.ByPort.size(), 1u);
  // "x" can't be parsed as int64_t. Unlike an unreadable record, a bad key name is an error, and
  // its message names the map type with "[key]" in place of a member.
  ASSERT_TRUE(key_.Create("ByPort\\x", KEY_READ | KEY_WRITE));
  auto r = load(key_, &back);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "reg: cannot unmarshal x into field std::map<int64_t, Slot>.[key] of type "
            "std::map<int64_t, Slot>");
  EXPECT_TRUE(IsError(r.error(), ErrUnmarshalType()));

  // An empty map subkey reads as an empty map.
  ASSERT_TRUE(key_.DeleteTree("ByPort"));
  // The deletion removed the subkey itself, so it is created again; a present but empty subkey is
  // the case under test.
  ASSERT_TRUE(key_.Create("ByPort", KEY_READ | KEY_WRITE));
  ASSERT_TRUE(load(key_, &back));
  EXPECT_TRUE(back.ByPort.empty());
}

struct Holder {
  Inner In;
  std::unique_ptr<Inner> Ptr;
  static const auto& Fields() {
    static const auto t = reflect::MakeTable<Holder>("Holder", reflect::Field("In", &Holder::In),
                                                     reflect::Field("Ptr", &Holder::Ptr));
    return t;
  }
};

// A nested record is read strictly: a wrong value inside it fails the whole load, whereas a bad
// element of a list or map is replaced or dropped.
TEST_F(RecordTest, RecordMembersAndPointers) {
  Holder h;
  h.In = {1, "x"};
  ASSERT_TRUE(save(key_, h));  // a null pointer writes nothing
  EXPECT_EQ(SubKeys(""), std::vector<std::string>{"In"});

  Holder back;
  back.In = {9, "replaced"};
  ASSERT_TRUE(load(key_, &back));
  EXPECT_EQ(back.In, h.In);
  // Null does not survive a round trip. Save wrote no subkey for Ptr, yet load still allocates an
  // Inner, so code that loads a Holder can't use a null Ptr to mean "not stored".
  ASSERT_TRUE(back.Ptr);  // a null pointer gets a new zero value
  EXPECT_EQ(*back.Ptr, Inner{});

  // A subkey that is missing leaves the member unchanged; a failing read fails the load.
  ASSERT_TRUE(key_.DeleteTree("In"));
  back.In = {4, "stays"};
  ASSERT_TRUE(load(key_, &back));
  EXPECT_EQ(back.In, (Inner{4, "stays"}));
  ASSERT_TRUE(key_.Create("In", KEY_READ | KEY_WRITE)->key.SetStringValue("A", "no"));
  EXPECT_TRUE(IsError(load(key_, &back).error(), ErrUnmarshalType()));
}

// std::pair has no conversion here. It sits between two plain members to show whether the work
// goes on after it or stops.
struct Odd {
  int32_t Before = 0;
  std::pair<int, int> Pair;
  int32_t After = 0;
  static const auto& Fields() {
    static const auto t = reflect::MakeTable<Odd>("Odd", reflect::Field("Before", &Odd::Before),
                                                  reflect::Field("Pair", &Odd::Pair),
                                                  reflect::Field("After", &Odd::After));
    return t;
  }
};

// The two directions differ: save reports the type on stderr, skips the member and succeeds, while
// load returns an error.
TEST_F(RecordTest, UnhandledTypes) {
  // Capturing has to start before the save, since the diagnostic is written during that call.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(save(key_, Odd{1, {2, 3}, 4}));
  const std::string diag = testing::internal::GetCapturedStderr();
  EXPECT_EQ(diag, "Type std::pair<int, int> not handled\n");
  EXPECT_EQ(key_.ReadValueNames().value(), (std::vector<std::string>{"Before", "After"}));

  Odd o;
  auto r = load(key_, &o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unhandled type std::pair<int, int>");
  EXPECT_TRUE(IsError(r.error(), ErrUnhandledType()));
  // A failed load is not rolled back, so a caller may be left with a partly filled record.
  EXPECT_EQ(o.Before, 1);  // members before it were read
}

// load needs a non-null pointer to a record. save also takes a plain record or a raw or smart
// pointer, and treats a null one as nothing to write, not as an error.
TEST_F(RecordTest, PointersAndNonRecords) {
  int n = 0;
  EXPECT_EQ(load(key_, &n).error().Message(), "interface is not a struct");
  EXPECT_EQ(load(key_, Inner{}).error().Message(), "need a pointer");
  EXPECT_TRUE(IsError(load(key_, static_cast<Inner*>(nullptr)).error(), ErrNeedPointer()));
  EXPECT_TRUE(IsError(save(key_, 5).error(), ErrNotStruct()));
  EXPECT_TRUE(save(key_, static_cast<const Inner*>(nullptr)).has_value());
  EXPECT_TRUE(save(key_, std::unique_ptr<Inner>()).has_value());
  // Confirms that neither the refused save nor the two null ones left a value behind.
  EXPECT_TRUE(key_.ReadValueNames()->empty());
  const Inner in{2, "p"};
  ASSERT_TRUE(save(key_, &in));
  EXPECT_EQ(key_.GetIntegerValue("A")->value, 2u);
}

// A damaged key must be told apart from a missing one, which gives ErrNotExist.
TEST_F(RecordTest, DamagedKeyIsReportedAsSuch) {
  ASSERT_TRUE(Save(key_, "p", Params{true, false}));
  // Overwrites the file holding the values of "p", so the path must follow the on-disk layout of
  // the registry. The stream is a temporary, which closes and flushes it at the end of this
  // statement, before Load reads the file.
  std::ofstream(home_ + "/KELMOR/registry/SOFTWARE/KELMOR/test/p/.values") << "garbage";
  Params p;
  auto r = Load(key_, "p", &p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsError(r.error(), registry::ErrDamaged())) << r.error().Message();
}

// Removes a key with everything below it. The name matches without regard to case, "T" for "t",
// and a key that does not exist counts as success.
TEST_F(RecordTest, RecurseDeleteKey) {
  ASSERT_TRUE(key_.Create("t\\a\\b\\c", KEY_READ | KEY_WRITE));
  ASSERT_TRUE(key_.Create("t\\d", KEY_READ | KEY_WRITE)->key.SetDWordValue("v", 1));
  ASSERT_TRUE(key_.Create("keep", KEY_READ | KEY_WRITE));
  ASSERT_TRUE(recurseDeleteKey(key_, "T"));
  EXPECT_EQ(SubKeys(""), std::vector<std::string>{"keep"});
  EXPECT_TRUE(recurseDeleteKey(key_, "never").has_value());
}

// The conversion used for list elements. Numbers are written in full decimal without an exponent,
// and a type with no text form, such as bool or a plain record, is an error.
TEST(StringConversion, ToText) {
  EXPECT_EQ(stringmarshal(std::string("a b")).value(), "a b");
  EXPECT_EQ(stringmarshal(int8_t{-5}).value(), "-5");
  // Written as a subtraction because 9223372036854775808 does not fit in a signed 64-bit literal
  // before the minus is applied.
  EXPECT_EQ(stringmarshal(int64_t{-9223372036854775807 - 1}).value(), "-9223372036854775808");
  EXPECT_EQ(stringmarshal(uint64_t{18446744073709551615ull}).value(), "18446744073709551615");
  EXPECT_EQ(stringmarshal(0.1f).value(), "0.10000000149011612");
  EXPECT_EQ(stringmarshal(1e21).value(), "1000000000000000000000");
  EXPECT_EQ(stringmarshal(-2.5).value(), "-2.5");
  EXPECT_EQ(stringmarshal(Level{2}).value(), "high");
  EXPECT_EQ(stringmarshal(Level{7}).value(), "");  // a failed text form gives the empty text
  EXPECT_TRUE(IsError(stringmarshal(true).error(), ErrInvalidStringValue()));
  EXPECT_TRUE(IsError(stringmarshal(Inner{}).error(), ErrInvalidStringValue()));
}

// The reverse conversion, tested at the limits of each type. Out-of-range numbers are refused
// here, unlike integer values stored in the registry, which are cut to the member's width.
TEST(StringConversion, FromText) {
  EXPECT_EQ(stringunmarshal<int8_t>("-128").value(), -128);
  EXPECT_EQ(stringunmarshal<int32_t>("+42").value(), 42);
  EXPECT_EQ(stringunmarshal<uint16_t>("65535").value(), 65535);
  EXPECT_EQ(stringunmarshal<uint64_t>("18446744073709551615").value(), 18446744073709551615ull);
  EXPECT_EQ(stringunmarshal<double>("1e-3").value(), 0.001);
  // This is the largest finite float; 3.5e38 in the table below is just past it and must fail.
  EXPECT_EQ(stringunmarshal<float>("3.4028234663852886e38").value(), 3.4028234663852886e38f);
  EXPECT_EQ(stringunmarshal<std::string>("as is").value(), "as is");
  EXPECT_EQ(stringunmarshal<Level>("low")->value, 1);
  EXPECT_EQ(stringunmarshal<Uuid>("short")->text, "");  // wrong UUID length: zero value
  struct Bad {
    std::function<base::Status()> parse;
    const char* message;
  };
  // Drops the value and keeps the error, so results of different types fit the one signature that
  // the table stores.
  auto fail = [](auto r) -> base::Status {
    if (r) return {};
    return base::Fail(r.error());
  };
  // 128 and -129 are one step outside int8_t. A leading plus is refused for unsigned types though
  // signed ones take it, and a leading space is refused too. The message quotes the input as it
  // is, so an empty text leaves two spaces in a row.
  const Bad cases[] = {
      {[&] { return fail(stringunmarshal<int8_t>("128")); },
       "reg: cannot unmarshal 128 into value of type int8_t"},
      {[&] { return fail(stringunmarshal<int8_t>("-129")); },
       "reg: cannot unmarshal -129 into value of type int8_t"},
      {[&] { return fail(stringunmarshal<int32_t>("1.5")); },
       "reg: cannot unmarshal 1.5 into value of type int32_t"},
      {[&] { return fail(stringunmarshal<uint32_t>("-1")); },
       "reg: cannot unmarshal -1 into value of type uint32_t"},
      {[&] { return fail(stringunmarshal<uint32_t>("+1")); },
       "reg: cannot unmarshal +1 into value of type uint32_t"},
      {[&] { return fail(stringunmarshal<int64_t>("")); },
       "reg: cannot unmarshal  into value of type int64_t"},
      {[&] { return fail(stringunmarshal<float>("3.5e38")); },
       "reg: cannot unmarshal 3.5e38 into value of type float"},
      {[&] { return fail(stringunmarshal<double>("1e400")); },
       "reg: cannot unmarshal 1e400 into value of type double"},
      {[&] { return fail(stringunmarshal<double>(" 1")); },
       "reg: cannot unmarshal  1 into value of type double"},
      {[&] { return fail(stringunmarshal<bool>("true")); },
       "reg: cannot unmarshal true into value of type bool"},
      {[&] { return fail(stringunmarshal<Level>("medium")); },
       "reg: cannot unmarshal medium into value of type "},
  };
  for (const Bad& b : cases) {
    auto r = b.parse();
    ASSERT_FALSE(r.has_value()) << b.message;
    EXPECT_TRUE(IsError(r.error(), ErrUnmarshalType()));
    EXPECT_EQ(r.error().Message().substr(0, std::string_view(b.message).size()), b.message);
  }
  EXPECT_TRUE(std::isinf(stringunmarshal<double>("+Inf").value()));
  EXPECT_TRUE(std::isnan(stringunmarshal<double>("NaN").value()));
  EXPECT_EQ(stringunmarshal<float>("inf").value(),
            HUGE_VALF);  // infinity is not a finite magnitude
}

// The formatted text must carry enough digits to give back the identical double. The list runs
// from the smallest positive double, 5e-324, to the largest finite one, and none of them may use
// an exponent.
TEST(StringConversion, FloatTextReadsBackExactly) {
  for (double v :
       {0.0, -0.0, 1.0, 0.1, 1.0 / 3, 1e21, 1e-7, 123456789.125, 5e-324, 1.7976931348623157e308}) {
    const std::string text = FormatFloat(v);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(ParseFloat(text).value(), v) << text;
  }
  // Checked by its text because -0.0 == 0.0 holds, so the comparison in the loop can't notice a
  // lost sign.
  EXPECT_EQ(FormatFloat(-0.0), "-0");
}

// The name ends at the first comma and the rest is a list of options matched as whole words. That
// is why "omitemptyx" does not count as omitempty, nor "embe" as embed.
TEST(Tags, ParseTagAndOptions) {
  struct Case {
    std::string_view tag, name;
    bool omitempty, embed;
  };
  for (const Case& c :
       {Case{"", "", false, false}, Case{"Name", "Name", false, false},
        Case{",omitempty", "", true, false}, Case{"-,", "-", false, false},
        Case{"X,embed,omitempty", "X", true, true}, Case{"X,omitemptyx,embe", "X", false, false}}) {
    auto [name, opts] = parseTag(c.tag);
    EXPECT_EQ(name, c.name) << c.tag;
    EXPECT_EQ(opts.Contains("omitempty"), c.omitempty) << c.tag;
    EXPECT_EQ(opts.Contains("embed"), c.embed) << c.tag;
  }
}

// A lone "-" skips the member, but with a trailing comma the dash is an ordinary name, so the
// value 3 is stored under "-".
TEST(Tags, DashCommaNamesTheMemberDash) {
  struct Dash {
    int32_t V = 3;
  };
  struct DashRecord {
    int32_t V = 3;
    static const auto& Fields() {
      static const auto t = reflect::MakeTable<DashRecord>(
          "DashRecord", reflect::Field("V", &DashRecord::V).Registry("-,"));
      return t;
    }
  };
  char tmpl[] = "/tmp/kelmor-winregistry-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ::setenv("XDG_CONFIG_HOME", tmpl, 1);
  // Saves directly into the user's root key, so the variable must already point to the temporary
  // directory or the test would write to the real configuration.
  Key k = Key::CurrentUser();
  ASSERT_TRUE(save(k, DashRecord{}));
  EXPECT_EQ(k.GetIntegerValue("-")->value, 3u);
  ::unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(tmpl);
}

// Decides what ",omitempty" leaves out: zero numbers, false, empty texts and containers, and null
// pointers.
TEST(EmptyValues, WhatOmitEmptyLeavesOut) {
  EXPECT_TRUE(isEmptyValue(false));
  EXPECT_FALSE(isEmptyValue(true));
  EXPECT_TRUE(isEmptyValue(0));
  EXPECT_TRUE(isEmptyValue(0.0));
  EXPECT_FALSE(isEmptyValue(-0.5f));
  EXPECT_TRUE(isEmptyValue(Mode::kOff));
  EXPECT_TRUE(isEmptyValue(std::string()));
  EXPECT_FALSE(isEmptyValue(std::string("x")));
  EXPECT_TRUE(isEmptyValue(crypto::PasswordEncrypted()));
  EXPECT_TRUE(isEmptyValue(std::vector<int>{}));
  EXPECT_TRUE(isEmptyValue(std::map<int, Slot>{}));
  EXPECT_TRUE(isEmptyValue(std::array<int, 0>{}));
  // For an array only the length counts, so two zero elements are not empty.
  EXPECT_FALSE(isEmptyValue(std::array<int, 2>{}));
  EXPECT_TRUE(isEmptyValue(std::unique_ptr<Inner>()));
  EXPECT_FALSE(isEmptyValue(Inner{}));  // a record is never empty
  EXPECT_FALSE(isEmptyValue(Level{}));
}

struct WithDefaults {
  bool StartupCheckUpdate = false;
  std::string Name;
  int32_t Port = 0;
  static const auto& Fields() {
    using reflect::Field;
    static const auto t = reflect::MakeTable<WithDefaults>(
        "WithDefaults",
        Field("StartupCheckUpdate", &WithDefaults::StartupCheckUpdate).Default(true),
        Field("Name", &WithDefaults::Name).Json("name,omitempty").Default(std::string("main")),
        Field("Port", &WithDefaults::Port));
    return t;
  }
};

// Defaults are applied through the same table that drives save and load.
TEST(FieldTable, DefaultsAndTags) {
  WithDefaults w;
  w.Port = 5;
  // Port has no default, so it keeps the 5 set above, while the other two members get theirs.
  reflect::ApplyDefaults(w);
  EXPECT_TRUE(w.StartupCheckUpdate);
  EXPECT_EQ(w.Name, "main");
  EXPECT_EQ(w.Port, 5);
  const auto& table = WithDefaults::Fields();
  EXPECT_EQ(table.name, "WithDefaults");
  // Entries are reached by their position in the tuple, so inserting a member into the table
  // shifts these indexes.
  EXPECT_EQ(std::get<1>(table.fields).JsonTag(), "name,omitempty");
  // A null pointer marks a member without a default, which differs from one whose default is a
  // zero value.
  EXPECT_EQ(std::get<2>(table.fields).DefaultValue(), nullptr);
  std::vector<std::string_view> names;
  (void)reflect::ForEachField(table, [&](const auto& f) -> base::Status {
    names.push_back(f.Name());
    return {};
  });
  EXPECT_EQ(names, (std::vector<std::string_view>{"StartupCheckUpdate", "Name", "Port"}));
}

}  // namespace
}  // namespace winregistry
