/*
 * Pins the stored cipher format with fixed cipher texts, then probes the record limits, the ways a
 * record can be wrong, and the Base64 decoder's error positions. These tests use fixed keys and
 * touch no files. The InstalledCipher tests go through the free functions and the password types
 * instead; their fixture points XDG_CONFIG_HOME at a fresh temporary folder, so each one starts
 * without a key file and can create, damage or delete its own.
 */
#include "tools/crypto/crypto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace crypto {
namespace {

namespace fs = std::filesystem;

// Bytes 0 to 31 in order, the same key that KeyFileHoldsTheKeyInHex writes out as digits.
std::vector<uint8_t> TestKey() {
  std::vector<uint8_t> key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<uint8_t>(i));
  return key;
}

// A plain record built by hand: CRC, length, text, then the given fill.
std::vector<uint8_t> Record(std::string_view text, uint8_t fill, int length_delta = 0) {
  const uint32_t crc = static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  // The delta alters only the stored length; checksum and text stay true, so a test can break that
  // one field.
  const size_t length = text.size() + length_delta;
  // Rounds up to whole blocks: "secret" needs 6 + 6 = 12 bytes and gets 16, the last 4 being fill.
  std::vector<uint8_t> r((6 + text.size() + 15) / 16 * 16, fill);
  for (int i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>(crc >> (8 * i));
  r[4] = static_cast<uint8_t>(length);
  r[5] = static_cast<uint8_t>(length >> 8);
  std::copy(text.begin(), text.end(), r.begin() + 6);
  return r;
}

TEST(Cipher, StoredFormatIsPinned) {
  // Made outside the program: the record encrypted with `openssl enc -aes-256-cbc -nopad`
  // under the key 00 01 .. 1f and the program's vector.
  const Cipher c(TestKey());
  EXPECT_EQ(c.Encrypt("password").value(), "EPprdvFS6bmThmQb+he33G==");
  // Six characters but 9 bytes of UTF-8: the length field counts bytes.
  EXPECT_EQ(c.Encrypt("caf\xC3\xA9 \xE2\x91\xA1").value(), "Uxnobx+jbZi2EkVmJYLHSw==");
  EXPECT_EQ(c.Decrypt("EPprdvFS6bmThmQb+he33G==").value(), "password");
}

TEST(Cipher, RecordSizesAndRoundTrips) {
  const Cipher c(TestKey());
  struct Case {
    size_t length;
    size_t base64;
  };
  // The lengths sit on both sides of a block boundary: 10 + 6 fills 16 bytes, which is 24
  // characters, while 11 + 6 spills into a second block, and 32 bytes take 44. The same step lies
  // between 26 and 27.
  for (const Case& k :
       {Case{1, 24}, Case{10, 24}, Case{11, 44}, Case{26, 44}, Case{27, 64}, Case{1000, 1344}}) {
    SCOPED_TRACE(k.length);
    const std::string text(k.length, 'p');
    auto sealed = c.Encrypt(text);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->size(), k.base64);
    EXPECT_EQ(c.Decrypt(*sealed).value(), text);
    EXPECT_EQ(c.Encrypt(text).value(), *sealed);  // equal passwords, equal cipher texts
  }
  EXPECT_EQ(c.Encrypt("").value(), "");
  EXPECT_EQ(c.Decrypt("").value(), "");
  EXPECT_NE(c.Encrypt("a").value(), c.Encrypt("b").value());
}

TEST(Cipher, EverythingEncryptTakesDecrypts) {
  const Cipher c(TestKey());
  // With the 6-byte header, 65514 fills 65520 bytes exactly and 65515 rounds up to 65536, a record
  // size that no longer fits 16 bits. 65530 fills 65536, and the longest text reaches 65552, which
  // is kMaxRecordBytes.
  for (size_t n : {size_t{65514}, size_t{65515}, size_t{65520}, size_t{65530}, kMaxTextBytes}) {
    SCOPED_TRACE(n);
    std::string text(n, 'x');
    // One odd byte in the middle, so that shifted or repeated blocks would not compare equal.
    text[n / 2] = 'y';
    auto sealed = c.Encrypt(text);
    ASSERT_TRUE(sealed.has_value());
    auto back = c.Decrypt(*sealed);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, text);
  }
  auto too_long = c.Encrypt(std::string(kMaxTextBytes + 1, 'x'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(IsError(too_long.error(), ErrTooLong()));
  EXPECT_EQ(too_long.error().Message(), "string is too long to encrypt/decrypt");

  // A decoded text longer than the longest record is refused before decryption.
  auto long_input = c.Decrypt(Base64Encode(std::vector<uint8_t>(kMaxRecordBytes + 16, 0)));
  ASSERT_FALSE(long_input.has_value());
  EXPECT_TRUE(IsError(long_input.error(), ErrTooLong()));
}

TEST(Cipher, WhatIsNotARecordIsNotEncrypted) {
  const Cipher c(TestKey());
  struct Case {
    const char* what;
    std::string text;
  };
  // Each case stops at a different point. 20 and 3 bytes are no whole blocks. A stored length of
  // 17 plus the header exceeds the 16-byte record. A length of 5 stays inside it, but the checksum
  // of "secre" differs.
  const Case cases[] = {
      {"20 bytes", Base64Encode(std::vector<uint8_t>(20, 1))},
      {"3 bytes", "abcd"},
      {"length beyond the record", c.EncryptRecord(Record("secret", 0, +11)).value()},
      {"length one short", c.EncryptRecord(Record("secret", 0, -1)).value()},
      {"text changed",
       [&] {
         auto r = Record("secret", 0);
         // Index 7 is the second byte of the text, behind the 6-byte header; the checksum still
         // belongs to the old text.
         r[7] ^= 1;
         return c.EncryptRecord(r).value();
       }()},
      {"other key", Cipher(std::vector<uint8_t>(32, 7)).Encrypt("secret").value()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = c.Decrypt(k.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsError(r.error(), ErrNotEncrypted())) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "string is not encrypted");
  }
  // The fill bytes are never looked at.
  for (uint8_t fill : {0x00, 0x5A, 0xFF}) {
    EXPECT_EQ(c.Decrypt(c.EncryptRecord(Record("secret", fill)).value()).value(), "secret");
  }
}

TEST(Cipher, KeyOfTheWrongLengthFailsWithTheCipherError) {
  const Cipher c(std::vector<uint8_t>(16, 1));
  auto e = c.Encrypt("secret");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(), "crypto: invalid key size 16");
  // The cipher text itself is well formed, so Decrypt gets past its size checks and reaches the
  // key check.
  auto d = c.Decrypt(Cipher(TestKey()).Encrypt("secret").value());
  ASSERT_FALSE(d.has_value());
  // A bad key must not look like a password that was stored unencrypted.
  EXPECT_FALSE(IsError(d.error(), ErrNotEncrypted()));
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  // One, two and three bytes cover the three endings of a group. The last case yields the indexes
  // 62, 63 and 60 and so reaches the two non-alphanumeric characters.
  for (const Case& k : {Case{"", ""}, Case{"Zg==", "f"}, Case{"Zm8=", "fo"}, Case{"Zm9v", "foo"},
                        Case{"Zm9vYg==", "foob"}, Case{"+/8=", "\xfb\xff"}}) {
    const std::vector<uint8_t> bytes(k.bytes.begin(), k.bytes.end());
    EXPECT_EQ(Base64Encode(bytes), k.text);
    EXPECT_EQ(Base64Decode(k.text).value(), bytes) << k.text;
  }
  // Line breaks are accepted between groups and after the padding.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg==\n").value(), (std::vector<uint8_t>{'f', 'o', 'o', 'b'}));
  struct Bad {
    const char* text;
    const char* message;
  };
  // The expected positions separate the decoder's exits: a foreign character, an unfinished group
  // at the end, too few or too many pads, a pad after a single character, and data after the
  // padding.
  for (const Bad& b : {Bad{"Zm9v!", "illegal base64 data at input byte 4"},
                       Bad{"hunter2", "illegal base64 data at input byte 7"},
                       Bad{"Zm9vY", "illegal base64 data at input byte 4"},
                       Bad{"Zg=", "illegal base64 data at input byte 2"},
                       Bad{"Zg===", "illegal base64 data at input byte 4"},
                       Bad{"Z===", "illegal base64 data at input byte 1"},
                       Bad{"Zg==Zg==", "illegal base64 data at input byte 4"},
                       Bad{"Zm-v", "illegal base64 data at input byte 2"}}) {
    auto r = Base64Decode(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().Message(), b.message);
  }
}

// The installation key and everything that uses it run under a fresh XDG_CONFIG_HOME.
class InstalledCipher : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and is copied
    // to home_ afterwards.
    char tmpl[] = "/tmp/kelmor-crypto-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home_);
  }
  // A file that can not be opened reads as an empty string.
  static std::string ReadFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string home_;
};

TEST_F(InstalledCipher, KeyFileIsMadeOnceWithRandomBytes) {
  EXPECT_EQ(KeyFilePath(), home_ + "/KELMOR/cipher.key");
  // Guards the premise: the Encrypt call below has to be what creates the file.
  ASSERT_FALSE(fs::exists(KeyFilePath()));
  auto sealed = Encrypt("secret");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();

  const std::string text = ReadFile(KeyFilePath());
  ASSERT_EQ(text.size(), 65u);
  // Finding the first other character at 64 proves that all before it are lowercase digits.
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(KeyFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // These calls have to use the existing file; the comparison with the earlier contents shows that
  // they did not rewrite it.
  EXPECT_EQ(Decrypt(*sealed).value(), "secret");
  EXPECT_EQ(Encrypt("secret").value(), *sealed);
  EXPECT_EQ(ReadFile(KeyFilePath()), text);
  // The temporary file has been unlinked, so the first entry listed is the key.
  EXPECT_EQ(fs::directory_iterator(home_ + "/KELMOR")->path().filename(), "cipher.key");

  // Another installation has another key.
  const std::string first_key = text;
  // Without the file the next call makes a new random key, under which the same password gives
  // another cipher text.
  fs::remove(KeyFilePath());
  EXPECT_NE(Encrypt("secret").value(), *sealed);
  EXPECT_NE(ReadFile(KeyFilePath()), first_key);
}

TEST_F(InstalledCipher, KeyFileHoldsTheKeyInHex) {
  fs::create_directories(home_ + "/KELMOR");
  // Upper and lower case are mixed on purpose: the reader takes both, although CreateKeyFile
  // writes lowercase.
  std::ofstream(KeyFilePath())
      << "000102030405060708090A0B0C0D0E0F101112131415161718191a1b1c1d1e1f\n";
  EXPECT_EQ(InstalledKey().value(), TestKey());
  EXPECT_EQ(Encrypt("password").value(), "EPprdvFS6bmThmQb+he33G==");
}

TEST_F(InstalledCipher, DamagedKeyFileIsAnErrorAndIsKept) {
  fs::create_directories(home_ + "/KELMOR");
  std::ofstream(KeyFilePath()) << "not a key\n";
  auto e = Encrypt("secret");
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().Message().find("is damaged"), std::string::npos) << e.error().Message();
  // This text decrypts under TestKey, so the failure comes from the key file and not from the
  // input.
  EXPECT_FALSE(Decrypt("EPprdvFS6bmThmQb+he33G==").has_value());
  EXPECT_EQ(ReadFile(KeyFilePath()), "not a key\n");
  // Nothing needs the key for the empty password.
  EXPECT_EQ(Encrypt("").value(), "");
}

TEST_F(InstalledCipher, TwoProcessesMakingTheKeyAgreeOnIt) {
  // The child inherits the environment and so works in the same folder. It leaves through _exit,
  // which skips the fixture's TearDown and its removal of that folder, and reports its result as
  // the exit status.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto s = Encrypt("shared");
    ::_exit(s && Decrypt(*s).value_or("") == "shared" ? 0 : 1);
  }
  auto mine = Encrypt("shared");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(Encrypt("shared").value(), *mine);  // the key on disk is the one this process used
}

TEST_F(InstalledCipher, PasswordEncryptedDecryptNeverFails) {
  const PasswordEncrypted sealed(Encrypt("admin pw").value());
  EXPECT_EQ(sealed.Decrypt(), "admin pw");
  // The texts fail at different checks: "hunter2" is not valid Base64, "abcd" decodes to 3 bytes,
  // and the 32 digits decode to 24 bytes, no whole number of blocks. The empty text succeeds and
  // stays empty.
  for (const char* clear : {"hunter2", "abcd", "5f4dcc3b5aa765d61d8327deb882cf99", ""}) {
    EXPECT_EQ(PasswordEncrypted(clear).Decrypt(), clear);
  }
  auto r = Decrypt("abcd");
  ASSERT_FALSE(r.has_value());
  // Added context must not hide which fixed error lies underneath, nor make it match the other
  // one.
  const base::Error wrapped = base::Error::WrapContext(r.error(), "AdminPassword");
  EXPECT_TRUE(IsError(wrapped, ErrNotEncrypted()));
  EXPECT_FALSE(IsError(wrapped, ErrTooLong()));
}

TEST_F(InstalledCipher, WebPasswordShowsOnlyThePlaceholder) {
  // Two symbols of 3 bytes each around 15 ASCII characters.
  EXPECT_EQ(kPasswordHidden.size(), 21u);
  EXPECT_EQ(kPasswordHidden, "\u2461password hidden\u2461");

  WebPasswordEncryptedHidden empty;
  EXPECT_EQ(empty.MarshalText().value(), "");
  EXPECT_EQ(empty.MarshalJSON().value(), "\"\"");
  WebPasswordEncryptedHidden stored(Encrypt("secret").value());
  EXPECT_EQ(stored.MarshalText().value(), kPasswordHidden);
  EXPECT_EQ(stored.MarshalJSON().value(), "\"" + std::string(kPasswordHidden) + "\"");

  // Starts with a value so that each step below has to replace what was there before.
  WebPasswordEncryptedHidden w("old");
  ASSERT_TRUE(w.UnmarshalJSON("\"" + std::string(kPasswordHidden) + "\""));
  EXPECT_TRUE(w.IsHidden());
  ASSERT_TRUE(w.UnmarshalJSON("\"\""));
  EXPECT_TRUE(w.empty());
  // The doubled backslash sends a JSON escape, which must become the two bytes C3 A9 before
  // encryption.
  ASSERT_TRUE(w.UnmarshalJSON("\"new \\u00e9\""));
  EXPECT_EQ(std::string(w), Encrypt("new \xC3\xA9").value());
  EXPECT_EQ(PasswordEncrypted(w).Decrypt(), "new \xC3\xA9");
  ASSERT_TRUE(w.UnmarshalText("plain"));
  EXPECT_EQ(PasswordEncrypted(w).Decrypt(), "plain");

  // The first three are valid JSON of another type; the last two fail in the parser, one
  // unfinished and one with a second value behind the first.
  for (const char* bad : {"12", "null", "{\"a\":1}", "\"unterminated", "\"a\" \"b\""}) {
    WebPasswordEncryptedHidden keep("kept");
    EXPECT_FALSE(keep.UnmarshalJSON(bad).has_value()) << bad;
    EXPECT_EQ(std::string(keep), "kept");
  }
  WebPasswordEncryptedHidden keep("kept");
  auto too_long = keep.UnmarshalText(std::string(kMaxTextBytes + 1, 'x'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(IsError(too_long.error(), ErrTooLong()));
  EXPECT_EQ(std::string(keep), "kept");
}

}  // namespace
}  // namespace crypto
