#include "outside/snap/embedder_core.h"

#include <cstring>
#include <string_view>

namespace snap {

std::optional<ChannelList> ChannelList::FromLicence(const char* licence) {
  if (licence == nullptr || *licence == '\0') return std::nullopt;
  ChannelList list;
  std::string_view rest(licence);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    size_t colon = entry.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == entry.size()) {
      return std::nullopt;
    }
    int32_t id = 0;
    for (char c : entry.substr(0, colon)) {
      if (c < '0' || c > '9' || id > 100000000) return std::nullopt;
      id = id * 10 + (c - '0');
    }
    list.ids_.push_back(id);
    list.names_.emplace_back(entry.substr(colon + 1));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  for (const auto& name : list.names_) list.name_ptrs_.push_back(name.c_str());
  return list;
}

AUDIOSDK_Error ChannelList::Names(const char* const** names, int32_t* count) const {
  if (names == nullptr || count == nullptr) return AUDIOSDK_ERROR_INVALID_ARGUMENT;
  *names = name_ptrs_.data();
  *count = static_cast<int32_t>(name_ptrs_.size());
  return AUDIOSDK_OK;
}

AUDIOSDK_Error ChannelList::Ids(const int32_t** ids, int32_t* count) const {
  if (ids == nullptr || count == nullptr) return AUDIOSDK_ERROR_INVALID_ARGUMENT;
  *ids = ids_.data();
  *count = static_cast<int32_t>(ids_.size());
  return AUDIOSDK_OK;
}

AUDIOSDK_Error ChannelList::Select(const char* name) {
  if (name == nullptr) return AUDIOSDK_ERROR_INVALID_ARGUMENT;
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) {
      selected_ = i;
      return AUDIOSDK_OK;
    }
  }
  return AUDIOSDK_ERROR_INVALID_ARGUMENT;
}

std::string CommonSettings::Report(const ChannelList& channels, const char* comment) const {
  std::string out;
  auto line = [&out](std::string_view key, const std::string& value) {
    out.append(key).append("=").append(value).append("\n");
  };
  line("channel", channels.Selected());
  line("affinity", std::to_string(affinity));
  line("priority", std::to_string(priority));
  line("record", record_path);
  for (const auto& [key, value] : extra) line(key, value);
  for (const auto& [key, value] : metadata) line("metadata." + key, value);
  if (comment != nullptr) line("comment", comment);
  return out;
}

bool ValidSampleRate(intptr_t rate) {
  return rate == 44100 || rate == 48000;
}

namespace {

uint32_t Le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

bool ValidFormat(const WavFormat& f) {
  bool bits_ok = f.is_float ? f.bits == 32 : (f.bits == 16 || f.bits == 24 || f.bits == 32);
  return bits_ok && f.channels >= 1 && f.channels <= 8 && f.sample_rate > 0;
}

void Header(unsigned char (&h)[44], const WavFormat& f, int64_t data_bytes) {
  std::memcpy(h, "RIFF", 4);
  Put32(h + 4, static_cast<uint32_t>(36 + data_bytes));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 16);
  Put16(h + 20, f.is_float ? 3 : 1);
  Put16(h + 22, static_cast<uint16_t>(f.channels));
  Put32(h + 24, static_cast<uint32_t>(f.sample_rate));
  Put32(h + 28, static_cast<uint32_t>(f.sample_rate * f.BytesPerFrame()));
  Put16(h + 32, static_cast<uint16_t>(f.BytesPerFrame()));
  Put16(h + 34, static_cast<uint16_t>(f.bits));
  std::memcpy(h + 36, "data", 4);
  Put32(h + 40, static_cast<uint32_t>(data_bytes));
}

}  // namespace

WavReader::~WavReader() {
  if (file_ != nullptr) std::fclose(file_);
}

bool WavReader::Open(const std::string& path) {
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) return false;
  unsigned char riff[12];
  if (std::fread(riff, 1, 12, file_) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return false;
  }
  bool have_format = false;
  while (true) {
    unsigned char chunk[8];
    if (std::fread(chunk, 1, 8, file_) != 8) return false;
    uint32_t size = Le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      unsigned char fmt[16];
      if (size < 16 || std::fread(fmt, 1, 16, file_) != 16) return false;
      uint16_t tag = Le16(fmt);
      if (tag != 1 && tag != 3) return false;
      format_.is_float = tag == 3;
      format_.channels = Le16(fmt + 2);
      format_.sample_rate = static_cast<int32_t>(Le32(fmt + 4));
      format_.bits = Le16(fmt + 14);
      if (!ValidFormat(format_)) return false;
      have_format = true;
      if (std::fseek(file_, static_cast<long>(size - 16 + (size & 1)), SEEK_CUR) != 0) {
        return false;
      }
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return false;
      data_bytes_ = size - size % format_.BytesPerFrame();
      return true;
    } else if (std::fseek(file_, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) {
      return false;
    }
  }
}

int64_t WavReader::Read(void* buffer, int64_t frames) {
  int64_t left = data_bytes_ / format_.BytesPerFrame();
  if (frames > left) frames = left;
  size_t got = std::fread(buffer, static_cast<size_t>(format_.BytesPerFrame()),
                          static_cast<size_t>(frames), file_);
  data_bytes_ -= static_cast<int64_t>(got) * format_.BytesPerFrame();
  return static_cast<int64_t>(got);
}

WavWriter::~WavWriter() {
  Close();
}

bool WavWriter::Open(const std::string& path, const WavFormat& format) {
  if (!ValidFormat(format)) return false;
  format_ = format;
  data_bytes_ = 0;
  failed_ = false;
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) return false;
  unsigned char h[44];
  Header(h, format_, 0);
  failed_ = std::fwrite(h, 1, sizeof h, file_) != sizeof h;
  return !failed_;
}

bool WavWriter::Write(const void* data, int64_t frames) {
  if (file_ == nullptr) return false;
  size_t n = static_cast<size_t>(frames);
  if (std::fwrite(data, static_cast<size_t>(format_.BytesPerFrame()), n, file_) != n) {
    failed_ = true;
  }
  data_bytes_ += frames * format_.BytesPerFrame();
  return !failed_;
}

bool WavWriter::Close() {
  if (file_ == nullptr) return !failed_;
  unsigned char h[44];
  Header(h, format_, data_bytes_);
  if (std::fseek(file_, 0, SEEK_SET) != 0 || std::fwrite(h, 1, sizeof h, file_) != sizeof h) {
    failed_ = true;
  }
  if (std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  return !failed_;
}

bool WriteWavFile(const std::string& path, const WavFormat& format, const void* data,
                  int64_t frames) {
  WavWriter writer;
  return writer.Open(path, format) && writer.Write(data, frames) && writer.Close();
}

}  // namespace snap
