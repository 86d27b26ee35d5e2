/*
 * Runs the program from start to exit. Qormain sets up the managers, a local web server, the
 * adapters and the window, starts the device task on a second thread and stays in the window's
 * loop until that ends. The restart channel and the window pointer sit in one mutex-guarded
 * object, through which RequestEnd and DoRestartServerWeb reach them from outside Qormain.
 * Shutdown order matters: the task is stopped and joined before the window and servers it uses are
 * closed. Two small parsers read the remote-server and allowed-host settings from the environment.
 */
#include "qor/mainloop/mainloop.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/window/headless.h"
#include "qor/mainloop/devicetask.h"
#include "qor/mainloop/glue.h"
#include "qor/web/webserver.h"
#include "qor/windowstools/windowstools.h"
#include "tools/base/strings.h"
#include "tools/plog/log.h"

namespace qor::mainloop {

namespace {

// Program-wide: the restart-web-server signal and the window that RequestEnd ends.
struct Shared {
  std::mutex mu;
  std::shared_ptr<base::Chan<bool>> restart_web;
  // Not owned; set only from just before the window's loop until just after it, and null
  // otherwise.
  qor::WebView* window = nullptr;
  // Remembers a request that comes before the window is published; nothing resets it.
  bool end_requested = false;
};
Shared& Global() {
  static Shared s;
  return s;
}

base::Result<std::vector<std::string>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Fail(base::Error::New(std::strerror(errno)));
  std::vector<std::string> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An entry can come without an address, and families other than IPv4 and IPv6 are skipped
    // below. Loopback addresses are kept.
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

// Null, empty, "off" and malformed values all give a default-constructed override. "[::1]:8080"
// gives address ::1 and port 8080; ":8080" is accepted with an empty address.
RemoteOverride ParseRemoteOverride(const char* value) {
  RemoteOverride o;
  if (!value || !*value) return o;
  std::string_view v = value;
  if (v == "off") return o;
  // The last colon is the separator, because an IPv6 host contains colons itself.
  const size_t colon = v.rfind(':');
  if (colon == std::string_view::npos) return RemoteOverride{};
  std::string host(v.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string port(v.substr(colon + 1));
  char* end = nullptr;
  const unsigned long n = std::strtoul(port.c_str(), &end, 10);
  // strtoul stops at the first non-digit, so "80x" fails the end test. Empty text would pass as 0
  // and is tested separately; an overflowing number comes back as the largest unsigned long and
  // fails the range test.
  if (port.empty() || *end != '\0' || n > 65535) return RemoteOverride{};
  o.set = true;
  o.enable = true;
  o.address = host;
  o.port = static_cast<uint32_t>(n);
  return o;
}

// Splits at commas, trims spaces and drops empty names: " a.local, ,b " gives a.local and b. Order
// and duplicates are kept.
std::vector<std::string> ParseAllowedHosts(const char* value) {
  std::vector<std::string> names;
  if (!value) return names;
  for (std::string_view rest = value; !rest.empty();) {
    const size_t comma = rest.find(',');
    std::string_view name = rest.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) names.emplace_back(name);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return names;
}

std::string_view WindowProfile(const parameters::ParametersManager& pm) {
  return pm.HasAdminPassword() ? "live" : "admin";
}

void RequestEnd() {
  Shared& g = Global();
  std::lock_guard lock(g.mu);
  g.end_requested = true;
  // Called with the lock held, so Qormain cannot withdraw the window and go on to destroy it
  // during the call.
  if (g.window) g.window->Terminate();
}

void DoRestartServerWeb() {
  std::shared_ptr<base::Chan<bool>> chan;
  {
    std::lock_guard lock(Global().mu);
    // The copy keeps the channel alive, and sending after the lock is released means a send that
    // waits does not hold up RequestEnd. Before Qormain has run, the pointer is null and nothing
    // is sent.
    chan = Global().restart_web;
  }
  if (chan) (void)chan->Send(true);
}

int Qormain(const Config& config) {
  auto restart_web = std::make_shared<base::Chan<bool>>(0);
  {
    std::lock_guard lock(Global().mu);
    Global().restart_web = restart_web;
  }
  // A fatal start error: nobody will take a restart request any more.
  auto fatal = [&restart_web] {
    restart_web->Close();
    return 1;
  };

  // The window's data folder, readable and writable by this user alone. It reaches the
  // window as an argument: the environment is not changed once other threads run.
  std::string folder = (std::filesystem::temp_directory_path() / "admXXXXXX").string();
  // mkdtemp replaces the X characters in place, so from here on folder holds the real path.
  if (!mkdtemp(folder.data())) {
    std::fprintf(stderr, "%s\n", std::strerror(errno));
    return fatal();
  }
  (void)windowstools::Add_DACL_CurrentUser(
      folder, windowstools::kGenericRead | windowstools::kGenericWrite);

  auto dm = std::make_shared<devices::DriverDeviceManager>(config.ProcessInfo, config.MainProcess);
  parameters::ParametersManager pm(config.ProcessInfo->GetShortName());
  qor::FileConfig fc;
  if (auto st = fc.TryInitialize(config.MainProcess->GetProductName()); !st) {
    plog::Level(1, "Failed to create directory %v", st.error());
    return fatal();
  }

  // Port 0 lets the system pick a free port. The resulting address is read below, before the
  // listener is moved into the server.
  auto listener = qor::Listener::Listen("127.0.0.1", 0);
  if (!listener) {
    plog::Level(1, "%v", listener.error());
    return fatal();
  }
  const std::string local_address = listener->Address();

  std::vector<std::string> addrs;
  if (auto a = InterfaceAddresses()) {
    addrs = std::move(*a);
  } else {
    // Not fatal: the program goes on with an empty address list.
    plog::Error("Failed to list Addrs %s", a.error());
  }

  auto product = std::make_shared<ProductHook>(config.ProcessInfo);
  auto host = std::make_shared<ConnectionHost>(
      dynamic_cast<process::ProcessJSONServer*>(config.ProcessInfo.get()), *config.MainProcess);
  auto device_commands = std::make_shared<DeviceCommands>(*dm);
  auto admin = std::make_shared<AdminHook>(pm);
  std::vector<qor::DataProviderLibrary> processes, plugins;
  for (const auto& v : parameters::ProcessVersions()) processes.push_back({v.Name, v.Version});
  for (const auto& v : parameters::PluginVersions()) plugins.push_back({v.Name, v.Version});
  const std::vector<std::string> allowed_hosts =
      ParseAllowedHosts(std::getenv("KELMOR_ALLOWED_HOSTS"));
  // Called once for the local server and again by the device task for the web server. It captures
  // by reference, so each call reads the theme of that moment, and the locals it uses must outlive
  // the task.
  auto server_options = [&](bool web) {
    qor::ServerOptions o;
    o.web = web;
    if (!web) o.ip_addrs = addrs;
    o.title = config.Title;
    o.theme = fc.UserParam.Theme;
    o.product = product;
    o.host = host;
    // Order matters: the device manager's commands are listed ahead of the product's.
    o.handlers = {device_commands, product};
    o.web_parameters_json = [&pm] {
      auto w = pm.GetAllWebParameters();
      return w ? parameters::MarshalWebParameters(*w) : std::string("null");
    };
    o.device_parameters_json = [dm] { return devices::ToJson(dm->GetParameters()); };
    o.admin = admin;
    o.processes = processes;
    o.plugins = plugins;
    o.allowed_hosts = allowed_hosts;
    return o;
  };
  auto local = qor::ServerHandler::runServer(std::move(*listener), server_options(false));
  if (!local) {
    plog::Level(1, "%v", local.error());
    return fatal();
  }

  // The adapters are declared before the window that receives their addresses, so they are
  // destroyed after it.
  DeviceManagerHook dm_hook(*dm);
  ParametersHook pm_hook(pm);
  MainProcessHook mp_hook(*config.MainProcess);
  FileConfigHook fc_hook(fc);
  qor::AppActions actions;
  actions.RestartApplication = [] { App().RestartApplication({}); };
  actions.RestartAsAdmin = [] { (void)App().RestartAsAdmin(); };
  actions.DoRestartServerWeb = [] { DoRestartServerWeb(); };
  actions.OpenBrowser = [](const std::string& url) -> base::Status {
    if (windowstools::Execute("xdg-open " + url) < 0) {
      return base::Fail(base::Error::New("can not open " + url));
    }
    return {};
  };
  qor::Config window_config{config.ProductName, config.LogName, config.Version, {}};
  std::unique_ptr<qor::WebView> wb =
      qor::NewWebView(product.get(), &dm_hook, &pm_hook, &mp_hook, &fc_hook, window_config, addrs,
                      std::move(actions), &App(), folder);
  // Has to follow creation, since the window itself needed dm_hook to be built.
  dm_hook.SetWebView(wb.get());
  if (auto* hook = dynamic_cast<process::ProcessInitWebView*>(config.ProcessInfo.get())) {
    hook->InitWebView(wb.get());
  }
  auto window = std::make_shared<WindowHook>(*wb);
  fc.HandleWindowSizePos(WindowProfile(pm), *window);
  App().InitWebView(window);
  // Refers to the local fc, so it is cleared again before this function returns.
  App().SetSaveConfig([&fc] { (void)fc.Save(); });
  wb->SetTitle(base::ReplaceAll(config.ProcessInfo->GetTitle(), "\n", " "));
  wb->SetFileConfig(&fc_hook);
  windowstools::SetWindowIcon(wb->Window());
  wb->Navigate("http://" + local_address + "/index.html");

  // Without a display no page runs in the window: the program is ready at once.
  if (dynamic_cast<webview::HeadlessKit*>(wb->Window())) (void)wb->IsReady().TrySend(true);

  WebViewTaskHook task_window(*wb);
  DeviceTask loop(
      config, *dm, pm.GetUpdateParam(), task_window, *restart_web,
      [&] { return server_options(true); }, ParseRemoteOverride(std::getenv("KELMOR_REMOTE_WEB")));
  loop.SetEndProgram([] { RequestEnd(); });
  std::thread device_task([&loop] { loop.Run(); });

  bool run = true;
  {
    std::lock_guard lock(Global().mu);
    Global().window = wb.get();
    // Publishing the window and reading the flag under one lock leaves no gap: an earlier request
    // is seen here and the loop is skipped, a later one finds the window.
    run = !Global().end_requested;
  }
  if (run) wb->Run();
  {
    std::lock_guard lock(Global().mu);
    Global().window = nullptr;
  }

  (void)loop.Stop().Send(true);
  // The task refers to locals of this function, so everything below waits until its thread has
  // ended.
  device_task.join();
  // Bindings that still want the device task find the signal closed.
  restart_web->Close();

  App().InitWebView(nullptr);
  App().SetSaveConfig({});
  wb->Close();
  (*local)->Close();
  if (auto st = fc.Save(); !st) plog::Error("%v", st.error());
  std::error_code ec;
  // The error_code form does not throw, so a folder that cannot be removed does not disturb the
  // exit.
  std::filesystem::remove_all(folder, ec);
  return loop.ExitCode();
}

}  // namespace qor::mainloop
