/*
 * Chooses the transport for a stream and holds the steps that transports share. The code that
 * CarrierOf yields is what FindTransport looks up in kTransports. StreamIo keeps the state and
 * error text of the connection: StartConnecting opens a new encoder, Deliver passes encoded
 * packets on to the muxer, and Fail records what went wrong.
 */
#include "outside/castio/transport.h"

#include <cstring>
#include <pugixml.hpp>

#include "outside/castio/redact.h"

namespace castio {
namespace {

// Every transport; the first that carries a protocol code to a host takes it.
const TransportEntry* const kTransports[] = {
    &kFileTransport, &kShoutTransport, &kHlsFolderTransport, &kHlsUploadTransport, &kNetTransport,
};

}  // namespace

// An HLS (sync) stream, code 14, whose master is SFTP, code 12, is carried as 12; with an Icecast
// master, code 1, it stays 14.
uint32_t CarrierOf(uint32_t protocol, uint32_t master) {
  const bool hls_master = master == kHlsFile || master == kHlsSftp || master == kHlsFtp;
  return protocol == kHlsSync && hls_master ? master : protocol;
}

const TransportEntry* FindTransport(uint32_t carrier, const std::string& host) {
  for (const TransportEntry* entry : kTransports) {
    if (entry->carries(carrier, host)) return entry;
  }
  return nullptr;
}

const char* StreamFormat(uint32_t encoder) {
  switch (encoder) {
    case kMp3:
      return "mp3";
    case kMp2:
      return "mp2";
    case kOpus:
    case kVorbis:
    case kFlac:
      return "ogg";
    default:
      return "matroska";  // AAC and PCM: libshout has no content type of their own
  }
}

// Null counts as an empty text. Leading blanks are skipped just to look for the '<' of a document,
// so a plain text keeps them; a document that does not parse gives an empty title.
std::string TitleOf(const char* text) {
  const std::string s = text != nullptr ? text : "";
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || s[first] != '<') return s;
  pugi::xml_document doc;
  if (!doc.load_string(s.c_str())) return {};
  const pugi::xml_node root = doc.child("metadata");
  const std::string compact = root.child_value("compact_song");
  if (!compact.empty()) return compact;
  const std::string artist = root.child_value("artist");
  const std::string title = root.child_value("title");
  if (!artist.empty() && !title.empty()) return artist + " - " + title;
  return !title.empty() ? title : artist;
}

StreamIo::~StreamIo() {
  av_packet_free(&adts_);
}

// The text is redacted before it is stored, so the stored error and the log line carry the same
// redacted text.
void StreamIo::Fail(int32_t next, const std::string& text) {
  state.store(next);
  error = Redact(text);
  Log(2, "stream " + name + ": " + error);
}

void StreamIo::Connecting() {
  state.store(kStateConnecting);
  error.clear();
}

void StreamIo::Cancelled() {
  state.store(kStateReady);
  Log(5, "stream " + name + ": connection cancelled");
}

bool StreamIo::StartConnecting() {
  Connecting();
  encoder_obj = std::make_unique<castio::Encoder>();
  std::string why;
  if (!encoder_obj->Open(encoder_settings, why)) {
    Fail(kStateConfigError, why);
    return false;
  }
  return true;
}

bool StreamIo::Deliver(AVPacket* packet, std::string& why) {
  const bool on = copyright.load(std::memory_order_relaxed);
  if (encoder == kMp3 || encoder == kMp2) {
    SetMpegCopyright(packet->data, static_cast<size_t>(packet->size), on);
  } else if (encoder == kAac && own_adts) {
    // ADTS of our own, so that the copyright bit reaches the listener.
    if (adts_ == nullptr) adts_ = av_packet_alloc();
    av_packet_unref(adts_);
    // An ADTS header without a checksum is 7 bytes: a 400-byte AAC packet needs 407.
    if (adts_ == nullptr || av_new_packet(adts_, packet->size + 7) < 0) {
      why = "out of memory";
      return false;
    }
    MakeAdtsHeader(adts_->data, static_cast<size_t>(packet->size), rate, channels, on);
    std::memcpy(adts_->data + 7, packet->data, static_cast<size_t>(packet->size));
    // The new packet has no timestamps of its own; the muxer needs those of the encoder's packet.
    av_packet_copy_props(adts_, packet);
    return muxer.Write(adts_, why);
  }
  return muxer.Write(packet, why);
}

}  // namespace castio
