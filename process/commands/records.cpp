/*
 * Turns the command records into JSON text and back, and parses and prints the preset time. A
 * table per record pairs JSON names with pointers to members; WriteRecord walks it to write and
 * ReadRecord looks incoming members up in it, so one entry serves both directions. ToJson and
 * FromJson wrap the same two templates with the step between text and a RapidJSON document.
 * Reading changes the caller's record in place: absent, null and unknown members leave its fields
 * as they were, and an error stops the reading with earlier members already stored.
 */
#include <rapidjson/error/en.h>

#include <cstdio>
#include <variant>

#include "process/commands/json.h"
#include "tools/base/format.h"
#include "tools/base/strings.h"
#include "tools/json/member.h"

namespace commands {

namespace json {

base::Status Parse(std::string_view text, rapidjson::Document& doc) {
  // The iterative mode keeps the nesting state on the heap, so deeply nested input does not use up
  // the call stack while parsing. The length is passed along, so the text needs no terminating
  // NUL. Empty text, or anything but white space after the first value, is an error.
  doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (doc.HasParseError()) {
    return base::Fail(
        base::Error::New(base::Format("invalid JSON at offset %d: %s", doc.GetErrorOffset(),
                                      rapidjson::GetParseError_En(doc.GetParseError()))));
  }
  return {};
}

const rapidjson::Value* Member(const rapidjson::Value& object, std::string_view name) {
  return jsonutil::Member(object, name);
}

std::string Serialize(const rapidjson::Value& v) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  v.Accept(w);
  return std::string(buf.GetString(), buf.GetSize());
}

void WriteString(Writer& w, std::string_view s) {
  // With an explicit length the view needs no terminator, and a NUL inside it is escaped instead
  // of ending the text.
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

base::Status WriteRaw(Writer& w, std::string_view text) {
  rapidjson::Document doc;
  // The check comes before the first write, so a bad text leaves the writer untouched.
  if (auto st = Parse(text, doc); !st) return st;
  // Replaying the parsed value drops white space between tokens: { "a" : 1 } comes out as {"a":1}.
  doc.Accept(w);
  return {};
}

namespace {

using Strings = std::vector<std::string>;
using InfoMap = std::map<std::string, Info>;

// One member of a record: its JSON name, the field, and whether an empty value is
// left out when written.
template <typename R>
struct Field {
  const char* name;
  // The type of the member pointer selects the branch in WriteRecord and ReadField. Both end in a
  // plain else for InfoMap, so a further alternative needs a branch of its own in each of them.
  std::variant<std::string R::*, bool R::*, Strings R::*, PresetTime R::*, InfoMap R::*> member;
  // Takes effect for strings, lists and maps; a bool or a PresetTime is written whatever this
  // says.
  bool omit_empty = false;
};

// Only the specializations have a body, so a new record type needs its table here before
// WriteRecord or ReadRecord can handle it. The order of the entries is the order of the members in
// the output.
template <typename R>
const std::vector<Field<R>>& Fields();

template <>
const std::vector<Field<Status>>& Fields() {
  static const std::vector<Field<Status>> f = {{"preset_changed", &Status::preset_changed},
                                               {"version", &Status::version}};
  return f;
}
template <>
const std::vector<Field<Info>>& Fields() {
  static const std::vector<Field<Info>> f = {
      {"product", &Info::product},
      {"version", &Info::version},
      {"title", &Info::title},
      {"preset_extension", &Info::preset_extension, true},
      {"default_name", &Info::default_name, true},
      {"use_presets", &Info::use_presets},
      {"use_undoredo", &Info::use_undoredo},
      {"_modules_", &Info::modules, true},
      {"_modules_infos_", &Info::modules_infos, true},
  };
  return f;
}
template <>
const std::vector<Field<FactoryDescr>>& Fields() {
  static const std::vector<Field<FactoryDescr>> f = {{"name", &FactoryDescr::name},
                                                     {"displayname", &FactoryDescr::displayname},
                                                     {"library", &FactoryDescr::library},
                                                     {"tags", &FactoryDescr::tags}};
  return f;
}
template <>
const std::vector<Field<PresetDescr>>& Fields() {
  static const std::vector<Field<PresetDescr>> f = {{"name", &PresetDescr::name},
                                                    {"factory_name", &PresetDescr::factory_name},
                                                    {"create", &PresetDescr::create},
                                                    {"modify", &PresetDescr::modify},
                                                    {"library", &PresetDescr::library, true},
                                                    {"tags", &PresetDescr::tags, true}};
  return f;
}
// No Read or FromJson overload takes this record, so its table serves writing alone.
template <>
const std::vector<Field<SetupAccount>>& Fields() {
  static const std::vector<Field<SetupAccount>> f = {{"user", &SetupAccount::user},
                                                     {"secret_clear", &SetupAccount::secret_clear}};
  return f;
}

// Writes one object, visiting the table in order. For the map of Info records it calls itself on
// each value, so infos nest to the depth that the data has.
template <typename R>
void WriteRecord(Writer& w, const R& r) {
  w.StartObject();
  for (const auto& f : Fields<R>()) {
    std::visit(
        [&](auto member) {
          const auto& value = r.*member;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (f.omit_empty && value.empty()) return;
            w.Key(f.name);
            WriteString(w, value);
          } else if constexpr (std::is_same_v<T, bool>) {
            w.Key(f.name);
            w.Bool(value);
          } else if constexpr (std::is_same_v<T, Strings>) {
            if (f.omit_empty && value.empty()) return;
            w.Key(f.name);
            // An empty list that is written reads as null on the other side.
            if (value.empty()) {
              w.Null();
              return;
            }
            w.StartArray();
            for (const auto& s : value) WriteString(w, s);
            w.EndArray();
          } else if constexpr (std::is_same_v<T, PresetTime>) {
            w.Key(f.name);
            // The time travels as a JSON string, which ReadField hands back to PresetTime::Parse.
            WriteString(w, value.String());
          } else {
            if (f.omit_empty && value.empty()) return;
            w.Key(f.name);
            w.StartObject();
            for (const auto& [k, info] : value) {
              // A string written where the object expects a name becomes the key. The map iterates
              // in key order, so equal maps give equal text.
              WriteString(w, k);
              WriteRecord(w, info);
            }
            w.EndObject();
          }
        },
        f.member);
  }
  w.EndObject();
}

base::Error TypeError(const char* name, const char* want) {
  return base::Error::New(base::Format("json: member %q needs %s", name, want));
}

// Declared ahead because the map branch of ReadField calls it, and argument-dependent lookup would
// not search this unnamed namespace.
template <typename R>
base::Status ReadRecord(const rapidjson::Value& j, R& r);

// Stores one JSON value in the field that the table entry points to, or fails with an error that
// tells what was wrong.
template <typename R>
base::Status ReadField(const Field<R>& f, const rapidjson::Value& j, R& r) {
  // Null counts as absent for every field type. This also matches WriteRecord, which writes an
  // empty list as null.
  if (j.IsNull()) return {};
  return std::visit(
      [&](auto member) -> base::Status {
        auto& value = r.*member;
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!j.IsString()) return base::Fail(TypeError(f.name, "a text"));
          value.assign(j.GetString(), j.GetStringLength());
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!j.IsBool()) return base::Fail(TypeError(f.name, "true or false"));
          value = j.GetBool();
        } else if constexpr (std::is_same_v<T, Strings>) {
          if (!j.IsArray()) return base::Fail(TypeError(f.name, "a list of texts"));
          // A list replaces the old content, whereas the map branch below adds to what is there.
          // If a later element is not a string, the elements before it stay in the field.
          value.clear();
          for (const auto& e : j.GetArray()) {
            if (!e.IsString()) return base::Fail(TypeError(f.name, "a list of texts"));
            value.emplace_back(e.GetString(), e.GetStringLength());
          }
        } else if constexpr (std::is_same_v<T, PresetTime>) {
          // A value that is no string goes to the time parser as its JSON text, so the error can
          // quote it: the number 5 becomes the text 5, which is too short for a date.
          auto t = PresetTime::Parse(j.IsString() ? std::string(j.GetString(), j.GetStringLength())
                                                  : Serialize(j));
          if (!t) return base::Fail(t.error());
          value = *t;
        } else {
          if (!j.IsObject()) return base::Fail(TypeError(f.name, "an object"));
          for (const auto& m : j.GetObject()) {
            // The lookup creates a default Info for a new key and reuses the present one
            // otherwise, so a repeated key is read on top of the earlier record. A null value
            // still leaves an entry under its key.
            Info& info = value[std::string(m.name.GetString(), m.name.GetStringLength())];
            if (auto st = ReadRecord(m.value, info); !st) return st;
          }
        }
        return {};
      },
      f.member);
}

template <typename R>
base::Status ReadRecord(const rapidjson::Value& j, R& r) {
  if (j.IsNull()) return {};
  if (!j.IsObject()) return base::Fail(base::Error::New("json: a record needs an object"));
  // Member by member, so that a later member with the same folded name wins.
  for (const auto& m : j.GetObject()) {
    const std::string_view key(m.name.GetString(), m.name.GetStringLength());
    const Field<R>* field = nullptr;
    for (const auto& f : Fields<R>()) {
      // An exact name ends the search, while a match that differs in case is only remembered, the
      // first one found, until the table is exhausted. VERSION therefore reaches the entry
      // version.
      if (key == f.name) {
        field = &f;
        break;
      }
      if (!field && base::EqualFoldAscii(key, f.name)) {
        field = &f;
      }
    }
    if (!field) continue;
    if (auto st = ReadField(*field, m.value, r); !st) return st;
  }
  return {};
}

template <typename R>
std::string ToText(const R& r) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  WriteRecord(w, r);
  return std::string(buf.GetString(), buf.GetSize());
}

// Parses first, so text that is not JSON leaves the record unchanged. The record is not reset
// beforehand: callers who want defaults for absent members pass a fresh one.
template <typename R>
base::Status FromText(std::string_view text, R& r) {
  rapidjson::Document doc;
  if (auto st = Parse(text, doc); !st) return st;
  return ReadRecord(doc, r);
}

}  // namespace

// The templates above are local to this source file; the Write and Read overloads are how other
// files reach them, each picking the table by its record type.
void Write(Writer& w, const Status& v) {
  WriteRecord(w, v);
}
void Write(Writer& w, const Info& v) {
  WriteRecord(w, v);
}
void Write(Writer& w, const FactoryDescr& v) {
  WriteRecord(w, v);
}
void Write(Writer& w, const PresetDescr& v) {
  WriteRecord(w, v);
}
void Write(Writer& w, const SetupAccount& v) {
  WriteRecord(w, v);
}
base::Status Read(const rapidjson::Value& j, Status& v) {
  return ReadRecord(j, v);
}
base::Status Read(const rapidjson::Value& j, Info& v) {
  return ReadRecord(j, v);
}
base::Status Read(const rapidjson::Value& j, FactoryDescr& v) {
  return ReadRecord(j, v);
}
base::Status Read(const rapidjson::Value& j, PresetDescr& v) {
  return ReadRecord(j, v);
}

}  // namespace json

std::string ToJson(const Status& v) {
  return json::ToText(v);
}
std::string ToJson(const Info& v) {
  return json::ToText(v);
}
std::string ToJson(const FactoryDescr& v) {
  return json::ToText(v);
}
std::string ToJson(const PresetDescr& v) {
  return json::ToText(v);
}
std::string ToJson(const SetupAccount& v) {
  return json::ToText(v);
}
base::Status FromJson(std::string_view text, Status& v) {
  return json::FromText(text, v);
}
base::Status FromJson(std::string_view text, Info& v) {
  return json::FromText(text, v);
}
base::Status FromJson(std::string_view text, FactoryDescr& v) {
  return json::FromText(text, v);
}
base::Status FromJson(std::string_view text, PresetDescr& v) {
  return json::FromText(text, v);
}

// ---- PresetTime ----

namespace {

// Reads exactly n decimal digits at pos, with no sign or blank accepted: position 5, length 2 of
// 2024-03-05 gives 3. On failure out may be unset or hold a partial number, so it counts only
// after true.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// Accepts a date and time with a blank between them, taken as UTC, or with a T and then an
// optional fraction and a required Z or numeric offset. Surrounding quotes are stripped first. For
// example 2024-03-05T10:20:30.5+02:00 gives 08:20:30.5 UTC with offset_minutes 120.
base::Result<PresetTime> PresetTime::Parse(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  const auto bad = [&] {
    return base::Fail(base::Error::New(base::Format("invalid preset time %q", text)));
  };
  int y, mo, d, h, mi, s;
  // The length test must stand before the first indexed separator: from there on positions up to
  // 18 exist. The character at position 10 is judged further down, since it selects the form.
  if (!Digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !Digits(text, 5, 2, mo) ||
      text[7] != '-' || !Digits(text, 8, 2, d) || !Digits(text, 11, 2, h) || text[13] != ':' ||
      !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s)) {
    return bad();
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  // ok() refuses dates such as 30 February. Second 60 is let through for leap seconds and rolls
  // over in the sum below: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
  std::chrono::nanoseconds frac{0};
  int offset = 0;
  size_t pos = 19;
  if (text[10] == ' ') {
    if (text.size() != 19) return bad();
  } else if (text[10] == 'T') {
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      // Nanoseconds in one unit of the first decimal place. For .25 the loop adds 2 * 100000000
      // and 5 * 10000000, giving 250000000. After nine digits the scale is 0, so further digits
      // are accepted but add nothing.
      int64_t scale = 100000000;
      const size_t start = pos;
      for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        frac += std::chrono::nanoseconds((text[pos] - '0') * scale);
        scale /= 10;
      }
      if (pos == start) return bad();
    }
    if (pos < text.size() && text[pos] == 'Z' && pos + 1 == text.size()) {
      offset = 0;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-') &&
               pos + 6 == text.size() && text[pos + 3] == ':') {
      int oh, om;
      if (!Digits(text, pos + 1, 2, oh) || !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
        return bad();
      }
      // The sign covers hours and minutes together: -05:30 gives -330.
      offset = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
    } else {
      return bad();
    }
  } else {
    return bad();
  }
  PresetTime t;
  t.offset_minutes = offset;
  // The fields are local time, so the offset is subtracted to reach UTC.
  t.time = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(s) + frac - std::chrono::minutes(offset);
  return t;
}

// Prints the local time at the stored offset, in the T form that Parse reads. Fractions of a
// second are dropped.
std::string PresetTime::String() const {
  const auto local = time + std::chrono::minutes(offset_minutes);
  // Rounding down, not toward zero, gives times before 1970 the right day and a time of day that
  // is not negative.
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(local - day)};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  if (offset_minutes == 0) return out + "Z";
  // Splitting the magnitude keeps the sign out of both parts: -90 gives 1 and 30, printed as
  // -01:30.
  const int a = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', a / 60, a % 60);
  return out + buf;
}

}  // namespace commands
