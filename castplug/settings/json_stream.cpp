#include "castplug/settings/json_stream.h"

#include <cstring>

namespace castplug {

namespace {
// The whole settings document is some 20 kB; one reservation mostly covers it.
constexpr size_t kInitialCapacity = 32 * 1024;
constexpr size_t kRecordDepth = 16;
}  // namespace

JsonStream::JsonStream() : writer_(output_) {
  output_.text.resize(kInitialCapacity);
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
  records_.pop_back();
  key_ = record.key;
  has_key_ = record.has_key;
  SetNull();
}

}  // namespace castplug
