/*
 * Keeps two window profiles and a theme in memory and carries them between a JSON file, an older
 * INI file and a live window. Initialising resets the state, picks the file name and then fills
 * the profiles from JSON or, when there is none, from the INI file. After that,
 * HandleWindowSizePos ties a window to the profile named by account, and its callbacks write
 * events straight into that profile. UpdateLogInOut moves the same window to the other profile
 * while lockcfg keeps those callbacks from writing. Window events change memory only; the file
 * follows at the next Save.
 */
#include "qor/config/config.h"

#include <ini.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "tools/base/file.h"
#include "tools/base/format.h"
#include "tools/base/strings.h"
#include "tools/base/sys.h"
#include "tools/json/member.h"
#include "tools/plog/log.h"

namespace qor {

namespace {

// Shared by Load and Save: Load wraps it with status 0, Save returns it bare, so the two messages
// differ.
const base::Error& ErrNameEmpty() {
  static const base::Error e = base::Error::New("failed to load configuration file name empty");
  return e;
}
const base::Error& ErrLoadFailed() {
  static const base::Error e = base::Error::New("failed to load configuration");
  return e;
}
const base::Error& ErrSaveFailed() {
  static const base::Error e = base::Error::New("failed to save configuration");
  return e;
}

using jsonutil::Member;

// Writes each field into p as soon as it is checked, so an error leaves the earlier ones changed:
// {"left":1,"top":"x"} sets Left to 1 and then fails on top. Absent members keep the value p
// already had, and unknown members are ignored.
base::Status DecodeProfile(const rapidjson::Value& v, WndPos& p) {
  if (!v.IsObject()) return base::Fail(base::Error::New("profile is not an object"));
  struct Row {
    const char* name;
    int32_t WndPos::*field;
  };
  for (const Row& r : {Row{"left", &WndPos::Left}, Row{"top", &WndPos::Top},
                       Row{"width", &WndPos::Width}, Row{"height", &WndPos::Height}}) {
    if (const auto* m = Member(v, r.name)) {
      // IsInt holds only for whole numbers within 32 bits, so 1.5 or 3000000000 is refused rather
      // than cut.
      if (!m->IsInt()) return base::Fail(base::Error::New(base::Format("member %s", r.name)));
      p.*r.field = m->GetInt();
    }
  }
  if (const auto* m = Member(v, "maximize")) {
    if (!m->IsBool()) return base::Fail(base::Error::New("member maximize"));
    p.Maximize = m->GetBool();
  }
  return {};
}

}  // namespace

// Puts the code in front of the cause, for example "status 1: err failed to load configuration".
base::Error FileConfigError::AsError() const {
  return base::Error::Wrap(Err, base::Format("status %d: err %v", Code, Err));
}

std::string FileConfig::ConfigFolder() {
  return base::UserConfigHome();
}

// The product name serves twice, as folder and as file name: "P" under /h/.config gives
// /h/.config/KELMOR/P/P.json. An empty base is refused, since the path would otherwise start at
// the root of the file system.
base::Status FileConfig::TryInitialize(std::string_view product_name) {
  const std::string base = ConfigFolder();
  if (base.empty()) return base::Fail(base::Error::New("no configuration folder"));
  return InitializeIn(base + "/KELMOR/" + std::string(product_name), product_name);
}

void FileConfig::Initialize(std::string_view product_name) {
  if (auto st = TryInitialize(product_name); !st) {
    plog::Fatal("Failed to create directory %v", st.error());
  }
}

// Resets the profiles, theme, account and lock first, so a second call does not mix two products.
// Only a folder problem is returned as an error; an unreadable JSON file or a failed conversion is
// logged and the call still succeeds.
base::Status FileConfig::InitializeIn(const std::string& folder, std::string_view product_name) {
  Admin = WndPos{};
  Live = WndPos{};
  UserParam = UserParameters{};
  account.clear();
  lockcfg = false;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // An existing folder sets no error, so repeated starts pass here.
  if (ec || !std::filesystem::is_directory(folder)) {
    return base::Fail(base::Error::New(base::Format("mkdir %s: %s", folder, ec.message())));
  }
  fileName = folder + "/" + std::string(product_name) + ".json";
  // The JSON file takes precedence: once it exists, the INI file is not looked at.
  if (std::filesystem::exists(fileName, ec)) {
    if (auto st = Load(); !st) {
      // What does not decode is kept for the operator before the next save replaces it;
      // an earlier copy is never overwritten.
      auto aside = base::KeepAside(fileName);
      plog::Error("Window settings %s can not be read (%v); %s; the defaults are used", fileName,
                  st.error(),
                  aside
                      ? "kept aside as " + *aside
                      : base::Format("could not keep it aside: %s", std::strerror(aside.error())));
    }
    return {};
  }
  const std::string ini = folder + "/" + std::string(product_name) + ".ini";
  if (std::filesystem::exists(ini, ec)) {
    LoadOldINI(ini);
    // The old file goes only once its content is safely in the new one.
    if (auto st = Save(); !st) {
      // The converted values stay in memory for this run, and the INI file remains for another try
      // at the next start.
      plog::Error("%v", st.error());
      return {};
    }
    std::filesystem::remove(ini, ec);
  }
  return {};
}

void FileConfig::LoadOldINI(const std::string& path) {
  // The sections "admin" and "live", their names exactly as written; every other section
  // (also "DEFAULT" and "ADMIN") is skipped. Keys are matched without regard to case. A file
  // that can not be read or parsed changes nothing.
  struct Entry {
    WndPos* profile;
    std::string key, value;
  };
  // Entries are collected first and applied only after the whole file has parsed, so an error on a
  // late line can not leave the profiles half changed.
  struct Parse {
    FileConfig* self;
    std::vector<Entry> entries;
  } parse{this, {}};
  // The parser takes a plain C function pointer, so the lambda captures nothing and gets its state
  // through user. Name and value are copied into strings because the parser reuses its buffers.
  // Returning 1 tells it to go on.
  auto handler = +[](void* user, const char* section, const char* name, const char* value) {
    auto& p = *static_cast<Parse*>(user);
    const std::string_view sec = section ? section : "";
    WndPos* profile = sec == "admin" ? &p.self->Admin : sec == "live" ? &p.self->Live : nullptr;
    if (profile && name && value)
      p.entries.push_back({profile, base::FoldAscii(std::string_view(name)), value});
    return 1;
  };
  if (ini_parse(path.c_str(), handler, &parse) != 0) return;
  struct Row {
    const char* key;
    int32_t WndPos::*field;
  };
  // Entries are applied in file order, so of two valid lines for the same key the later wins.
  for (const Entry& e : parse.entries) {
    for (const Row& r : {Row{"width", &WndPos::Width}, Row{"height", &WndPos::Height},
                         Row{"left", &WndPos::Left}, Row{"top", &WndPos::Top}}) {
      if (e.key != r.key) continue;
      int32_t v = 0;
      const std::string& text = e.value;
      auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
      // The whole text must be a decimal number from 0 up to the int32_t limit; otherwise the
      // field keeps its value. "-5" fails the sign test, "12px" leaves text over, and
      // "99999999999" overflows.
      if (err == std::errc() && end == text.data() + text.size() && v >= 0) e.profile->*r.field = v;
    }
    if (e.key == "maximize") {
      const std::string low = base::FoldAscii(std::string_view(e.value));
      // A word in neither list leaves the flag as it was.
      if (low == "true" || low == "yes" || low == "on" || low == "1") e.profile->Maximize = true;
      if (low == "false" || low == "no" || low == "off" || low == "0") e.profile->Maximize = false;
    }
  }
}

// The status code tells the stage that failed: 0 no file name, 1 file not read, 2 content not
// decoded. Values are decoded over the current ones, so absent sections change nothing.
base::Status FileConfig::Load() {
  if (fileName.empty()) return base::Fail(FileConfigError{0, ErrNameEmpty()}.AsError());
  const auto read = base::ReadWholeFile(fileName);
  if (!read) return base::Fail(FileConfigError{1, ErrLoadFailed()}.AsError());
  const std::string& json = *read;
  rapidjson::Document doc;
  // The iterative parser does not recurse, so deep nesting in the file does not use up the call
  // stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
  auto decode_error = [](std::string why) {
    return base::Fail(FileConfigError{2, base::Error::New(std::move(why))}.AsError());
  };
  if (doc.HasParseError()) return decode_error(rapidjson::GetParseError_En(doc.GetParseError()));
  if (!doc.IsObject()) return decode_error("configuration is not an object");
  if (const auto* v = Member(doc, "admin")) {
    if (auto st = DecodeProfile(*v, Admin); !st) return decode_error(st.error().Message());
  }
  if (const auto* v = Member(doc, "live")) {
    if (auto st = DecodeProfile(*v, Live); !st) return decode_error(st.error().Message());
  }
  if (const auto* v = Member(doc, "parameters")) {
    if (!v->IsObject()) return decode_error("parameters is not an object");
    if (const auto* t = Member(*v, "Theme")) {
      if (!t->IsString()) return decode_error("member Theme");
      UserParam.Theme.assign(t->GetString(), t->GetStringLength());
    }
  }
  return {};
}

// Writes the members in a fixed order with one tab per level, so equal settings give equal text.
std::string FileConfig::Encode() const {
  rapidjson::StringBuffer buf;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
  w.SetIndent('\t', 1);
  auto profile = [&](const char* name, const WndPos& p) {
    w.Key(name);
    w.StartObject();
    w.Key("left");
    w.Int(p.Left);
    w.Key("top");
    w.Int(p.Top);
    w.Key("width");
    w.Int(p.Width);
    w.Key("height");
    w.Int(p.Height);
    w.Key("maximize");
    w.Bool(p.Maximize);
    w.EndObject();
  };
  w.StartObject();
  profile("admin", Admin);
  profile("live", Live);
  w.Key("parameters");
  w.StartObject();
  w.Key("Theme");
  w.String(UserParam.Theme.data(), static_cast<rapidjson::SizeType>(UserParam.Theme.size()));
  w.EndObject();
  w.EndObject();
  return buf.GetString();
}

base::Status FileConfig::Save() {
  if (fileName.empty()) return base::Fail(ErrNameEmpty());
  if (!base::WriteFileAtomic(fileName, Encode())) return base::Fail(ErrSaveFailed());
  return {};
}

// Maps account to its profile. Before a window is attached account is empty and the result is
// null, which callers must check.
WndPos* FileConfig::Current() {
  if (account == "admin") return &Admin;
  if (account == "live") return &Live;
  return nullptr;
}

// The callbacks hold this and window_ holds a plain pointer, so this object must outlive the
// callbacks and the window must outlive its use here.
void FileConfig::HandleWindowSizePos(std::string_view profile, ConfigWindow& window) {
  account = std::string(profile);
  window_ = &window;
  window.HandleWindowSizePos(
      [this](int32_t width, int32_t height) {
        // The profile is looked up at each event, not captured, so after a switch the same
        // callbacks write to the new one.
        WndPos* p = Current();
        if (lockcfg || p == nullptr) return;
        p->Width = width;
        p->Height = height;
      },
      [this](int32_t x, int32_t y) {
        WndPos* p = Current();
        if (lockcfg || p == nullptr) return;
        p->Left = x;
        p->Top = y;
      },
      [this](int32_t state) {
        WndPos* p = Current();
        if (lockcfg || p == nullptr) return;
        // Only state 1 counts as maximised; another value clears the flag.
        p->Maximize = state == 1;
      });
  if (WndPos* p = Current()) {
    window.SetWindowPosSize(p->Left, p->Top, p->Width, p->Height);
    if (p->Maximize) window.MaximizeWindow();
  }
}

base::Status FileConfig::UpdateLogInOut(std::string_view profile) {
  lockcfg = true;
  // Clears the lock on each return, including the one for an unknown account.
  struct Unlock {
    bool& flag;
    ~Unlock() { flag = false; }
  } unlock{lockcfg};
  // Restoring happens while account still names the old profile; without the lock, the size it
  // reports would replace that profile's stored size.
  if (WndPos* p = Current(); p != nullptr && p->Maximize && window_ != nullptr) {
    window_->RestoreWindow();
  }
  if (profile != "admin" && profile != "live") {
    return base::Fail(base::Error::New("account not found"));
  }
  account = std::string(profile);
  const WndPos* p = Current();
  if (window_ != nullptr) {
    window_->SetWindowPosSize(p->Left, p->Top, p->Width, p->Height);
    if (p->Maximize) window_->MaximizeWindow();
  }
  (void)Save();
  return {};
}

}  // namespace qor
