// Fakes shared by the tests of the application module.
#pragma once

#include <atomic>
#include <mutex>
#include <set>

#include "qor/product.h"
#include "qor/web/wsprotocol.h"

namespace qor::testing {

// A product with fixed answers. Tests compare rendered pages with these texts, so changing a value
// here changes what they must expect.
class FakeProduct final : public ProductInfo {
 public:
  std::string GetShortName() const override { return "R7.ZQ"; }
  std::string GetVersion() const override { return "2.0.1"; }
  std::vector<Top> GetTop() const override {
    return {{"operate", "By-Pass", "boolean", true, "settings.general.operate", ""}};
  }
  // Both entries are filled by position, so a new or moved field in Vu shifts the values. The
  // second one supplies the -30 and "Wide AGC" that the page test looks for.
  std::vector<Vu> GetVu() const override {
    Vu in{"", "vu.in.vu.pk", "vu.in.vu.hold", "vu.in.vu.vu", "", "", -9, "", -60, 0, 1, 15,
          30, "L|R",         "Input"};
    Vu agc{"att",
           "vu.agc.vu.pk",
           "vu.agc.vu.hold",
           "",
           "vu.in.standby",
           "",
           0,
           "preset.agc.on",
           -30,
           0,
           1,
           7.5,
           15,
           "Att",
           "Wide AGC"};
    return {in, agc};
  }
  std::vector<Button> GetButton() const override {
    return {{"operate", "Operate", "", "Operate", "BYPASS", true, "settings.general.operate", ""}};
  }
  // Valid JSON whose string value would end a script element if it were written out unescaped.
  std::string GetJSONVars() const override {
    return "{\n\t\"processorname\": null,\n\t\"x\": \"</script><b>\"\n}";
  }
};

// An empty password means that no login is required; CheckAdmin then accepts just the empty
// password.
class FakeGate final : public AdminGate {
 public:
  explicit FakeGate(std::string pw) : pw_(std::move(pw)) {}
  bool LoginRequired() const override { return !pw_.empty(); }
  base::Status CheckAdmin(std::string_view password) const override {
    if (password == pw_) return {};
    return base::Fail(base::Error::New("invalid admin password"));
  }

 private:
  std::string pw_;
};

// Stands in for the device manager: a few of its commands with fixed answers.
class FakeDevices final : public WsCommandHandler {
 public:
  WsHandlerResult Handle(std::stop_token, process::ProcessConnection&, std::string_view cmd,
                         std::string_view data) override {
    // Counted before the command is looked at, so unknown and failing commands count too.
    calls.fetch_add(1);
    if (cmd == "GetCurrentDevice") return {true, R"({"Name":"Test"})", std::nullopt};
    if (cmd == "GetDeviceParameters") return {true, R"({"WebHTTPPort":51000})", std::nullopt};
    if (cmd == "SetProcessorName" || cmd == "NewClient" || cmd == "CloseClient") {
      return {true, std::nullopt, std::nullopt};
    }
    if (cmd == "SendCommand") {
      // Compares the raw JSON text, so this is the literal null and not a string.
      if (data == "null")
        return {true, std::nullopt, base::Error::New("SendCommand: invalid data")};
      // The result is a JSON string that itself contains JSON text, unlike the plain objects
      // above.
      return {true, JsonString("{\"get\":{}}"), std::nullopt};
    }
    return {};
  }
  // Atomic so that a test can read it while another thread handles commands.
  std::atomic<int> calls{0};
};

// Keeps the current connections in `registered` and counts all registrations in `ever`, so a test
// can tell a connection that has gone from one that never came.
class FakeHost final : public WsConnectionHost {
 public:
  std::unique_ptr<process::ProcessConnection> CreateProcessConnection() override {
    return std::make_unique<process::ProcessCommandsClient>();
  }
  void RegisterConnection(process::ProcessConnection* c) override {
    std::lock_guard lock(mu);
    registered.insert(c);
    ever.fetch_add(1);
  }
  void UnregisterConnection(process::ProcessConnection* c) override {
    std::lock_guard lock(mu);
    registered.erase(c);
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return registered.size();
  }
  std::mutex mu;
  // Guarded by `mu`. The pointers are not owned and serve only as identities; they are never
  // dereferenced here.
  std::set<process::ProcessConnection*> registered;
  std::atomic<int> ever{0};
};

}  // namespace qor::testing
