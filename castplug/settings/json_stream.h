// Compact JSON text written straight into one growing text, member by member, with the
// same bytes as the JSON library's writer gives for the value that a binder would build
// (decimal limit 13). The record writers of the settings and status records write into it
// without building a value first. A record begun here is opened only when its first member
// comes; one that gets no member is written as null, as the value writers leave an empty
// record. One thread; the caller owns the stream.
#pragma once

#include <rapidjson/stream.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "castplug/settings/json_util.h"

namespace castplug {

// The writer's output: a text that grows by doubling, written up to `cursor`.
struct JsonTextOutput {
  using Ch = char;
  explicit JsonTextOutput(size_t capacity);
  void Reserve(size_t count) {
    if (static_cast<size_t>(end - cursor) < count) Grow(count);
  }
  void PutUnsafe(char c) { *cursor++ = c; }
  void Put(char c) {
    Reserve(1);
    PutUnsafe(c);
  }
  void Flush() {}
  // `length` bytes as one JSON string, escaped as the JSON library's writer escapes them.
  void PutString(const char* bytes, size_t length);
  std::string Take();

 private:
  void Grow(size_t count);

  std::string text;
  char* cursor;
  char* end;
};

// The JSON library's writer with its strings escaped in one pass into the reserved output.
class JsonTextWriter : public rapidjson::Writer<JsonTextOutput> {
 public:
  explicit JsonTextWriter(JsonTextOutput& output) : Writer(output) {}
  bool String(const char* text, rapidjson::SizeType length, bool = false) {
    Prefix(rapidjson::kStringType);
    os_->PutString(text, length);
    return EndValue(true);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool copy = false) {
    return String(text, length, copy);
  }
};

class JsonStream {
 public:
  JsonStream();

  // The member name that the next value or record gets; it must stay valid until then.
  void Key(std::string_view name) {
    key_ = name;
    has_key_ = true;
  }

  // The value setters that the value writers use, named as on a JSON value.
  void SetNull();
  void SetBool(bool value);
  void SetInt(int32_t value);
  void SetDouble(double value);
  void SetString(const char* text, rapidjson::SizeType length, JsonAlloc&);
  void SetString(const char* text, JsonAlloc&);
  void SetString(rapidjson::GenericStringRef<char> text);
  // A whole value, as the JSON library writes it.
  template <typename Value>
  void Put(const Value& value) {
    Open();
    if (!value.Accept(writer_)) ok_ = false;
  }

  void StartObject();
  void EndObject();
  void StartArray();
  void EndArray();
  // A record at the current place: written as an object when a member comes, else null.
  void BeginRecord();
  void EndRecord();

  // False once the writer refused a value (a number that is not finite).
  bool ok() const { return ok_; }
  std::string Take() { return output_.Take(); }

 private:
  // Writes the records begun but not yet opened, then the waiting member name.
  void Open();

  struct Record {
    std::string_view key;
    bool has_key;
  };

  JsonTextOutput output_;  // before writer_, which keeps its address
  JsonTextWriter writer_;
  std::vector<Record> records_;
  size_t opened_ = 0;  // records_[0, opened_) are written as open objects
  std::string_view key_;
  bool has_key_ = false;
  bool ok_ = true;
};

}  // namespace castplug

namespace rapidjson {
template <>
inline void PutReserve(castplug::JsonTextOutput& output, size_t count) {
  output.Reserve(count);
}
template <>
inline void PutUnsafe(castplug::JsonTextOutput& output, char c) {
  output.PutUnsafe(c);
}
}  // namespace rapidjson
