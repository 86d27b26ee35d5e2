// castplug_jsoncmd: runs JSON command requests against one castplug processing object, one
// request per line of standard input, and prints for each the client, the out-flag and the
// answer. A line may start with "A:" or "B:" to pick one of two clients (A by default).
// With --plugins the stand-in sub-plug-ins are hosted, as the instance option
// KELMOR_PLUGINS names them ("k=kantar|i=ipsos"); run it from the folder they are built in.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "castplug/host/log_bridge.h"
#include "castplug/jsoncmd/json_command.h"
#include "outside/pluginhost/plugin_host.h"

namespace {

void PrintLog(int32_t severity, const char* text) {
  std::cerr << "log " << severity << " " << (text != nullptr ? text : "") << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs castplug JSON commands, one request per line"};
  int clients = 1;
  std::string plugins;
  bool log = false;
  app.add_option("--clients", clients, "number of clients, 1 or 2")->check(CLI::Range(1, 2));
  app.add_option("--plugins", plugins, "stand-in sub-plug-ins to host, e.g. k=kantar|i=ipsos");
  app.add_flag("--log", log, "print castplug's log lines on standard error");
  CLI11_PARSE(app, argc, argv);

  if (log) {
    castplug::InstallHostLogCallback(&PrintLog);
    castplug::SetLogSeverity(9);
  }
  castplug::EnsureMainLogger();

  pluginhost::PluginHost host;
  castplug::InstanceParameters parameters;
  parameters.options.Set("KELMOR_PLUGINS", plugins);
  parameters.options.Set("KELMOR_PLUGINS_NODEFAULT", "1");
  castplug::CCastplugProcessing processing(parameters.options);
  if (!plugins.empty() &&
      !processing.InstallPlugins(host.record(), parameters, castplug::SubPluginCreationInfo{})) {
    std::cerr << "castplug_jsoncmd: the sub-plug-ins could not be installed\n";
    return 1;
  }
  {
    castplug::JsonClient a(&processing);
    castplug::JsonClient b(&processing);
    std::string line;
    while (std::getline(std::cin, line)) {
      castplug::JsonClient* client = &a;
      char name = 'A';
      if (clients == 2 && line.size() >= 2 && (line[0] == 'A' || line[0] == 'B') &&
          line[1] == ':') {
        name = line[0];
        client = name == 'A' ? &a : &b;
        line.erase(0, 2);
      }
      uint8_t out = 0;
      const std::string answer =
          castplug::ProcessJson(processing, line, *client, client->reset, out);
      std::cout << name << " " << int(out) << " " << answer << "\n";
    }
  }
  processing.ReleasePlugins();
  return 0;
}
