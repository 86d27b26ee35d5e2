// The device commands of the web socket.
#include <rapidjson/document.h>

#include <algorithm>

#include "qor/devices/manager.h"
#include "tools/base/escape.h"
#include "tools/base/format.h"
#include "tools/base/strings.h"

namespace devices {

namespace {

// The data of a command: Idx, Cmd and Name; absent members leave 0 or an empty text.
struct CommandData {
  int64_t Idx = 0;
  std::string Cmd;
  std::string Name;
};

// False for data that is not a JSON object or whose members have the wrong type.
bool ReadData(std::string_view data, CommandData& out) {
  rapidjson::Document doc;
  // The iterative parser keeps its stack on the heap, so deeply nested data can not exhaust the
  // call stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(data.data(), data.size());
  if (doc.HasParseError()) return false;
  // A JSON null counts as valid data and leaves the defaults, so NewClient with null means index
  // 0.
  if (doc.IsNull()) return true;
  if (!doc.IsObject()) return false;
  bool seenIdx = false, seenCmd = false, seenName = false;
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
    const std::string_view key(it->name.GetString(), it->name.GetStringLength());
    const auto& v = it->value;
    // An exact name wins over one that matches only without regard to case.
    auto take = [&](std::string_view member, bool& seen) {
      if (!base::EqualFoldAscii(key, member)) return false;
      // Given idx 1, Idx 2 and IDX 3 in this order, the result is 2: the exact name replaces the
      // first value and the third is then skipped. Of repeated exact names the last one counts.
      if (seen && key != member) return false;
      seen = seen || key == member;
      return true;
    };
    if (take("Idx", seenIdx)) {
      if (v.IsNull()) continue;
      // A fraction, a text or a number beyond 64 bits fails the whole command.
      if (!v.IsInt64()) return false;
      out.Idx = v.GetInt64();
    } else if (take("Cmd", seenCmd)) {
      if (v.IsNull()) continue;
      if (!v.IsString()) return false;
      out.Cmd.assign(v.GetString(), v.GetStringLength());
    } else if (take("Name", seenName)) {
      if (v.IsNull()) continue;
      if (!v.IsString()) return false;
      out.Name.assign(v.GetString(), v.GetStringLength());
    }
  }
  return true;
}

// Marks the command as handled, which sets a failed command apart from an unknown name, for which
// AnalyzeJSON returns an empty result.
CommandResult Fails(std::string_view text) {
  return CommandResult{true, std::nullopt, base::Error::New(std::string(text))};
}

CommandResult Fails(const base::Error& err) {
  return CommandResult{true, std::nullopt, err};
}

// An index that does not fit 32 bits becomes -1, since a plain cast could turn it into a real
// slot: 4294967296 would become 0.
int Index(int64_t idx) {
  return idx < INT32_MIN || idx > INT32_MAX ? -1 : static_cast<int>(idx);
}

}  // namespace

// Each branch returns the handled mark, the reply text and the error; reply and error can come
// together. mu_ is not locked here, because GetCurrentDevice and GetParameters lock it themselves.
CommandResult DriverDeviceManager::AnalyzeJSON(std::stop_token, process::ProcessConnection& conn,
                                               std::string_view cmd, std::string_view data) {
  if (cmd == "NewClient") {
    CommandData d;
    if (!ReadData(data, d) || data.empty()) return Fails("SendCommand: Invalid data");
    if (auto st = mainprocess_->AddClientTo(conn, Index(d.Idx)); !st) return Fails(st.error());
    return {true, std::nullopt, std::nullopt};
  }
  if (cmd == "CloseClient") {
    CommandData d;
    if (!ReadData(data, d) || data.empty()) return Fails("CloseClient: invalid data");
    // Refused before the cast, which would turn -1 into a huge size_t.
    if (d.Idx < 0) return Fails(base::Format("CloseClient invalid index %d\n", d.Idx));
    if (auto st = mainprocess_->CloseClientOf(conn, static_cast<size_t>(d.Idx)); !st)
      return Fails(st.error());
    return {true, std::nullopt, std::nullopt};
  }
  if (cmd == "SendCommand") {
    CommandData d;
    if (data.empty() || !ReadData(data, d) || d.Cmd.empty())
      return Fails("SendCommand: invalid data");
    static const base::Error kInvalid = base::Error::New("SendCommand: Invalid instance index");
    auto answer =
        mainprocess_->WithClient(conn, Index(d.Idx), kInvalid,
                                 [&](commands::Client& c) -> base::Result<procloader::JsonAnswer> {
                                   return c.SendCommand(d.Cmd);
                                 });
    if (!answer) return Fails(answer.error());
    // The command has already run when the save is tried, so a failed save is returned beside the
    // answer and does not replace it.
    std::optional<base::Error> not_saved;
    if (answer->save) {
      if (auto st = mainprocess_->SaveInstance(Index(d.Idx)); !st) not_saved = st.error();
    }
    // The answer travels as one JSON string with its quotes escaped, not as nested JSON.
    return {true, base::JsonQuote(answer->text, base::kJsonHtmlSafeQuote), not_saved};
  }
  if (cmd == "GetCurrentDevice") {
    return {true, ToJson(GetCurrentDevice()), std::nullopt};
  }
  if (cmd == "SetProcessorName") {
    CommandData d;
    if (data.empty() || !ReadData(data, d) || d.Name.empty())
      return Fails("SetProcessorName: invalid data");
    static const base::Error kInvalid = base::Error::New("SetProcessorName Invalid instance index");
    auto st = mainprocess_->WithClient(
        conn, Index(d.Idx), kInvalid,
        [&](commands::Client& c) -> base::Status { return c.SetProcessorName(d.Name); });
    // A refused name returns here, so nothing is saved for it.
    if (!st) return Fails(st.error());
    // The name is part of the instance's state, saved as the page's own "set" saves it.
    if (auto saved = mainprocess_->SaveInstance(Index(d.Idx)); !saved)
      return {true, std::nullopt, saved.error()};
    return {true, std::nullopt, std::nullopt};
  }
  if (cmd == "GetDeviceParameters") {
    return {true, ToJson(GetParameters()), std::nullopt};
  }
  return {};
}

}  // namespace devices
