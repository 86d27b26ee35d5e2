/*
 * Connects program functions to a kit that only accepts plain function pointers with a void*
 * argument. Dispatch and BindCaller store the function in a table and hand the kit its index; when
 * the kit calls back, a trampoline passes the index to one of the extern "C" entries at the end,
 * which looks the function up and runs it. Dispatched functions leave their table when run, bound
 * ones stay for further calls. The tables are shared by all windows and guarded by one lock, which
 * is not held while a stored function runs. The rest picks the data folder and the script engine's
 * signal.
 */
#include "platform/window/webview.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "tools/base/sys.h"
#include "tools/base/utf.h"

namespace webview {

const base::Error& ErrNotFunction() {
  static const base::Error e = base::Error::New("only functions can be bound");
  return e;
}
const base::Error& ErrTooManyResults() {
  static const base::Error e =
      base::Error::New("function may only return a value or a value+error");
  return e;
}
const base::Error& ErrArgumentsMismatch() {
  static const base::Error e = base::Error::New("function arguments mismatch");
  return e;
}
const base::Error& ErrSecondNotError() {
  static const base::Error e = base::Error::New("second return value must be an error");
  return e;
}

namespace {

// Module state: both tables share one counter and one lock.
struct Tables {
  std::mutex mu;
  std::map<uintptr_t, std::function<void()>> dispatch;
  // Shared, so that a page call can keep its caller alive after the lock is released.
  std::map<uintptr_t, std::shared_ptr<Caller>> bindings;
  uintptr_t counter = 0;
};
Tables& State() {
  static Tables* t = new Tables;  // outlives every window, also at exit
  return *t;
}

// Needs t.mu held. The counter moves only past indexes still in use in this map: with 0 and 1
// taken it stops at 2, and an index whose entry was erased can be given out again. The two maps
// may hold the same index, since each lookup names its map.
template <typename Map, typename V>
uintptr_t StoreLocked(Tables& t, Map& map, V value) {
  while (map.contains(t.counter)) ++t.counter;
  map.emplace(t.counter, std::move(value));
  return t.counter;
}

// What a bound page function needs when called: the kit to answer and the caller's index. It does
// not own the kit.
struct BindingContext {
  Kit* w;
  uintptr_t index;
};
std::mutex contexts_mu;
std::vector<std::unique_ptr<BindingContext>>& Contexts() {
  static auto* v = new std::vector<std::unique_ptr<BindingContext>>;
  return *v;
}

// The pointer is the table index itself, cast in CgoWebViewDispatch, and must not be dereferenced.
void DispatchTrampoline(void* arg) {
  _webviewDispatchGoCallback(reinterpret_cast<uintptr_t>(arg));
}
void BindTrampoline(const char* id, const char* request, void* arg) {
  auto* ctx = static_cast<BindingContext*>(arg);
  _webviewBindingGoCallback(ctx->w, id, request, ctx->index);
}

// Owns the kit. After Destroy the pointer is null, so later calls do nothing and Window returns
// null.
class WindowImpl final : public WebView {
 public:
  explicit WindowImpl(std::unique_ptr<Kit> kit) : kit_(std::move(kit)) {}
  ~WindowImpl() override { Destroy(); }

  void Run() override {
    if (kit_) kit_->Run();
  }
  void Terminate() override {
    if (kit_) kit_->Terminate();
  }
  void Destroy() override { kit_.reset(); }
  NativeWindow* Window() override { return kit_ ? kit_->Window() : nullptr; }
  void Navigate(std::string_view url) override {
    // A string_view need not end in a null character, so a temporary string supplies one; it lives
    // only until the call returns.
    if (kit_) kit_->Navigate(std::string(url).c_str());
  }
  void SetHtml(std::string_view html) override {
    if (kit_) kit_->SetHtml(std::string(html).c_str());
  }
  void SetTitle(std::string_view title) override {
    if (kit_) kit_->SetTitle(std::string(title).c_str());
  }
  void SetSize(int width, int height, Hint hint) override {
    if (kit_) kit_->SetSize(width, height, hint);
  }
  void Init(std::string_view script) override {
    if (kit_) kit_->Init(std::string(script).c_str());
  }
  void Eval(std::string_view script) override {
    if (kit_) kit_->Eval(std::string(script).c_str());
  }
  void Dispatch(std::function<void()> fn) override {
    if (!kit_) return;
    Tables& t = State();
    uintptr_t index;
    {
      // The entry must be in the table before the kit learns the index, as the window's thread may
      // run it at once. The lock ends before the kit is called.
      std::lock_guard lock(t.mu);
      index = StoreLocked(t, t.dispatch, std::move(fn));
    }
    CgoWebViewDispatch(kit_.get(), index);
  }
  base::Status BindCaller(std::string_view name, Caller caller) override {
    if (!kit_) return {};
    Tables& t = State();
    uintptr_t index;
    {
      std::lock_guard lock(t.mu);
      index = StoreLocked(t, t.bindings, std::make_shared<Caller>(std::move(caller)));
    }
    CgoWebViewBind(kit_.get(), std::string(name).c_str(), index);
    return {};
  }

 private:
  std::unique_ptr<Kit> kit_;
};

}  // namespace

void CgoWebViewDispatch(Kit* w, uintptr_t index) {
  w->Dispatch(&DispatchTrampoline, reinterpret_cast<void*>(index));
}

void CgoWebViewBind(Kit* w, const char* name, uintptr_t index) {
  BindingContext* ctx;
  {
    std::lock_guard lock(contexts_mu);
    // Each context has its own allocation, so the pointer given to the kit stays valid when the
    // vector grows.
    Contexts().push_back(std::make_unique<BindingContext>(BindingContext{w, index}));
    ctx = Contexts().back().get();
  }
  w->Bind(name, &BindTrampoline, ctx);
}

std::unique_ptr<WebView> NewWindowOnKit(std::unique_ptr<Kit> kit) {
  return std::make_unique<WindowImpl>(std::move(kit));
}

base::Result<std::string> DataFolderFrom(const char* env_value, std::string_view program_name,
                                         std::string_view data_home, std::string_view home) {
  // An empty value counts as unset. At most 259 units pass, leaving one for the terminator.
  if (env_value && *env_value && base::Utf8ToUtf16(env_value).size() < 260) {
    return std::string(env_value);
  }
  std::string base_dir;
  // A relative data home is ignored. With no override, data home "" and home "/home/u", program
  // "player" gives "/home/u/.local/share/player".
  if (!data_home.empty() && data_home.front() == '/') {
    base_dir = data_home;
  } else if (!home.empty()) {
    base_dir = std::string(home) + "/.local/share";
  } else {
    return base::Fail(base::Error::New("the user's data folder can not be determined"));
  }
  return base_dir + "/" + std::string(program_name);
}

base::Result<std::string> DataFolder(std::string_view given) {
  std::string program = "audiohost";
  char buf[4096];
  // readlink adds no terminator, so the path is built from the returned length. If it fails, the
  // default name above stays.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string path(buf, static_cast<size_t>(n));
    // "/opt/app/player" gives "player"; without a slash, npos + 1 wraps to 0 and the whole text is
    // kept.
    program = path.substr(path.rfind('/') + 1);
  }
  // The user's data folder by the same lookup as the other folders.
  const std::string data_home = base::UserDataHome();
  const std::string chosen(given);
  return DataFolderFrom(chosen.empty() ? std::getenv("WEBVIEW2_DATA_FOLDER") : chosen.c_str(),
                        program, data_home, "");
}

int KeepScriptEngineOffSignals(std::span<const int> used) {
  auto taken = [&](long sig) { return std::find(used.begin(), used.end(), sig) != used.end(); };
  if (const char* v = std::getenv("JSC_SIGNAL_FOR_GC"); v && *v) {
    char* end = nullptr;
    const long sig = std::strtol(v, &end, 10);
    // The whole text must be a number, so "10x" is refused, as are real-time signals and the two
    // that cannot be caught. An accepted value leaves the environment untouched.
    if (*end == '\0' && sig > 0 && sig < SIGRTMIN && sig != SIGKILL && sig != SIGSTOP &&
        !taken(sig))
      return static_cast<int>(sig);
  }
  int sig = SIGUSR2;
  while (taken(sig) || sig == SIGKILL || sig == SIGSTOP) ++sig;
  setenv("JSC_SIGNAL_FOR_GC", std::to_string(sig).c_str(), 1);
  return sig;
}

}  // namespace webview

extern "C" void _webviewDispatchGoCallback(uintptr_t index) {
  std::function<void()> fn;
  {
    auto& t = webview::State();
    std::lock_guard lock(t.mu);
    auto it = t.dispatch.find(index);
    if (it == t.dispatch.end()) return;
    // Moved out and erased under the lock, then run after it: fn may call Dispatch itself, which
    // takes the same mutex and would deadlock.
    fn = std::move(it->second);
    t.dispatch.erase(it);
  }
  if (fn) fn();
}

extern "C" void _webviewBindingGoCallback(void* w, const char* id, const char* request,
                                          uintptr_t index) {
  std::shared_ptr<webview::Caller> caller;
  {
    auto& t = webview::State();
    std::lock_guard lock(t.mu);
    auto it = t.bindings.find(index);
    // An unknown index leaves caller null, and the page's promise is then rejected instead of
    // staying pending.
    if (it != t.bindings.end()) caller = it->second;
  }
  auto* kit = static_cast<webview::Kit*>(w);
  if (!caller) {
    kit->Return(id, -1, webview::json::QuoteString("function not bound").c_str());
    return;
  }
  base::Result<std::string> reply = (*caller)(request ? request : "");
  if (!reply) {
    // The error message is plain text, so it is quoted into JSON; a successful reply is passed on
    // as the JSON it already is.
    kit->Return(id, -1, webview::json::QuoteString(reply.error().Message()).c_str());
    return;
  }
  kit->Return(id, 0, reply->c_str());
}
