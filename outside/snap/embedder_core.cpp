/*
 * Turns a licence string into a channel list, formats the settings report, and puts WAV format
 * checks in front of the wav reader and writer. The embedders build their channel list here first,
 * then use it for selection and in each report. Signed counts are checked before they become
 * unsigned sizes.
 */
#include "outside/snap/embedder_core.h"

#include <cstring>
#include <string_view>

namespace snap {

// Parses "1:News,2:Sport" into ids 1 and 2 with their names. One bad entry rejects the whole
// licence; a trailing comma leaves an empty entry and is rejected too.
std::optional<ChannelList> ChannelList::FromLicence(const char* licence) {
  if (licence == nullptr || *licence == '\0') return std::nullopt;
  ChannelList list;
  std::string_view rest(licence);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    size_t colon = entry.find(':');
    // Both the id and the name must be non-empty. Only the first colon splits, so a name may
    // contain more.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == entry.size()) {
      return std::nullopt;
    }
    int32_t id = 0;
    for (char c : entry.substr(0, colon)) {
      // Tested before multiplying: at most 100000000 goes on, giving 1000000009 at the highest,
      // which fits int32_t.
      if (c < '0' || c > '9' || id > 100000000) return std::nullopt;
      id = id * 10 + (c - '0');
    }
    list.ids_.push_back(id);
    list.names_.emplace_back(entry.substr(colon + 1));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Taken only once names_ is complete, because growing it would move short strings and leave
  // these pointers dangling. Moving the list keeps them valid; a copy's pointers would still refer
  // to the source's strings.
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

// Takes the first exact match; on failure the earlier selection stays.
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
  // The map yields extra lines sorted by key; metadata keeps its order of adding, duplicates
  // included.
  for (const auto& [key, value] : extra) line(key, value);
  for (const auto& [key, value] : metadata) line("metadata." + key, value);
  if (comment != nullptr) line("comment", comment);
  return out;
}

bool ValidSampleRate(intptr_t rate) {
  return rate == 44100 || rate == 48000;
}

namespace {

wav::Format Convert(const WavFormat& f) {
  return {static_cast<uint32_t>(f.channels), static_cast<uint32_t>(f.sample_rate),
          static_cast<uint32_t>(f.bits), f.is_float};
}

// The embedders take at most eight channels.
bool ValidFormat(const WavFormat& f) {
  // The sign tests come before Convert, which would turn a negative value into a large unsigned
  // one.
  return f.channels >= 1 && f.channels <= 8 && f.bits > 0 && f.sample_rate > 0 &&
         wav::Supported(Convert(f));
}

}  // namespace

bool WavReader::Open(const std::string& path) {
  if (!reader_.Open(path)) return false;
  const wav::Format& f = reader_.format();
  format_ = {static_cast<int32_t>(f.sample_rate), static_cast<int32_t>(f.bits),
             static_cast<int32_t>(f.channels), f.is_float};
  return ValidFormat(format_);
}

int64_t WavReader::Read(void* buffer, int64_t frames) {
  // A negative count would become a huge size_t.
  if (frames <= 0) return 0;
  return static_cast<int64_t>(reader_.ReadFrames(buffer, static_cast<size_t>(frames)));
}

bool WavWriter::Open(const std::string& path, const WavFormat& format) {
  if (!ValidFormat(format)) return false;
  format_ = format;
  return writer_.Open(path, Convert(format));
}

bool WavWriter::Write(const void* data, int64_t frames) {
  if (frames < 0) return false;
  return writer_.Write(data,
                       static_cast<size_t>(frames) * static_cast<size_t>(format_.BytesPerFrame()));
}

bool WavWriter::Close() {
  return writer_.Close();
}

bool WriteWavFile(const std::string& path, const WavFormat& format, const void* data,
                  int64_t frames) {
  // Stops at the first failure; Open checks the format before it touches the path.
  WavWriter writer;
  return writer.Open(path, format) && writer.Write(data, frames) && writer.Close();
}

}  // namespace snap
