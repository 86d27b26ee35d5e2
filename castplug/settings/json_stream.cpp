/*
 * Writes JSON text as the calls arrive and holds back only what is not yet settled: a member name
 * in key_ and begun records in records_. Each value setter first calls Open, which writes the
 * waiting records from the outermost inwards and then the name. Begin and end calls must pair up
 * and nest.
 */
#include "castplug/settings/json_stream.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace castplug {

namespace {
// The whole settings document is some 20 kB; one reservation mostly covers it.
constexpr size_t kInitialCapacity = 32 * 1024;
constexpr size_t kRecordDepth = 16;
// The escape of each byte: 0 for none, 'u' for \u00XX, else the letter after the backslash.
constexpr auto kEscape = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  // The named escapes come after the loop because they overwrite its 'u'. Bytes from 0x80 up stay
  // 0 and are copied unchanged.
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();
constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

JsonTextOutput::JsonTextOutput(size_t capacity)
    : text(capacity, '\0'), cursor(text.data()), end(text.data() + text.size()) {}

void JsonTextOutput::Grow(size_t count) {
  // Resizing may move the text, so the cursor is kept as an offset and rebuilt. Doubling alone may
  // not cover a long string, and gives nothing for the empty text that Take leaves.
  const size_t used = static_cast<size_t>(cursor - text.data());
  text.resize(std::max(text.size() * 2, used + count));
  cursor = text.data() + used;
  end = text.data() + text.size();
}

std::string JsonTextOutput::Take() {
  text.resize(static_cast<size_t>(cursor - text.data()));
  std::string out = std::move(text);
  text.clear();
  cursor = end = text.data();
  return out;
}

void JsonTextOutput::PutString(const char* bytes, size_t length) {
  Reserve(2 + length * 6);
  char* out = cursor;
  *out++ = '"';
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const char escape = kEscape[c];
    if (escape == 0) {
      *out++ = static_cast<char>(c);
      continue;
    }
    *out++ = '\\';
    *out++ = escape;
    if (escape == 'u') {
      *out++ = '0';
      *out++ = '0';
      *out++ = kHexDigits[c >> 4];
      *out++ = kHexDigits[c & 0xF];
    }
  }
  *out++ = '"';
  cursor = out;
}

JsonStream::JsonStream() : output_(kInitialCapacity), writer_(output_) {
  records_.reserve(kRecordDepth);
  writer_.SetMaxDecimalPlaces(kJsonMaxDecimalPlaces);
}

void JsonStream::Open() {
  for (; opened_ < records_.size(); ++opened_) {
    const Record& record = records_[opened_];
    if (record.has_key) {
      writer_.Key(record.key.data(), static_cast<rapidjson::SizeType>(record.key.size()));
    }
    writer_.StartObject();
  }
  if (has_key_) {
    writer_.Key(key_.data(), static_cast<rapidjson::SizeType>(key_.size()));
    has_key_ = false;
  }
}

void JsonStream::SetNull() {
  Open();
  writer_.Null();
}

void JsonStream::SetBool(bool value) {
  Open();
  writer_.Bool(value);
}

void JsonStream::SetInt(int32_t value) {
  Open();
  writer_.Int(value);
}

void JsonStream::SetDouble(double value) {
  Open();
  if (!writer_.Double(value)) ok_ = false;
}

void JsonStream::SetString(const char* text, rapidjson::SizeType length, JsonAlloc&) {
  Open();
  writer_.String(text, length);
}

void JsonStream::SetString(const char* text, JsonAlloc&) {
  Open();
  writer_.String(text, static_cast<rapidjson::SizeType>(std::strlen(text)));
}

void JsonStream::SetString(rapidjson::GenericStringRef<char> text) {
  Open();
  writer_.String(text.s, text.length);
}

void JsonStream::StartObject() {
  Open();
  writer_.StartObject();
}

void JsonStream::EndObject() {
  // A name that got no value is dropped, or it would attach to whatever follows the object.
  has_key_ = false;
  writer_.EndObject();
}

void JsonStream::StartArray() {
  Open();
  writer_.StartArray();
}

void JsonStream::EndArray() {
  has_key_ = false;
  writer_.EndArray();
}

void JsonStream::BeginRecord() {
  records_.push_back({key_, has_key_});
  has_key_ = false;
}

void JsonStream::EndRecord() {
  const Record record = records_.back();
  if (opened_ == records_.size()) {
    records_.pop_back();
    --opened_;
    writer_.EndObject();
    return;
  }
  // The record is popped before SetNull, or Open would write it as an object. Outer waiting
  // records do open: a record whose only member a is an empty record gives {"a":null}.
  records_.pop_back();
  key_ = record.key;
  has_key_ = record.has_key;
  SetNull();
}

}  // namespace castplug
