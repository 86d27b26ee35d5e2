/*
 * Stands in for a real window without a display, so that tests can play the part of the page. Run
 * takes tasks from a queue one at a time on the thread that called it, and Post feeds that queue
 * from other threads. HeadlessPage::Call queues a call to a bound function and returns a future,
 * which Return fulfils by id. Scripts are recorded, not executed, and window state is plain data
 * that changes in queued tasks. One mutex guards all of this and is released before tasks and
 * hooks run.
 */
#include "platform/window/headless.h"

#include "platform/window/json.h"

namespace webview {

HeadlessKit::HeadlessKit() : page_(this) {}

HeadlessKit::~HeadlessKit() {
  std::lock_guard lock(mu_);
  // Calls still open get an ordinary error reply; otherwise their futures would throw a broken
  // promise.
  for (auto& [id, p] : pending_) p.set_value({-1, json::QuoteString("window closed")});
  pending_.clear();
}

void HeadlessKit::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  // Run and WaitForScript wait on the same condition, so waking a single waiter could miss the one
  // concerned.
  cv_.notify_all();
}

bool HeadlessKit::RunOnWindow(std::function<void()> fn) {
  // Shared, because the task may still run after the caller has given up at 20 seconds. Called on
  // the window's own thread this would wait out that time, as the loop can not reach the task.
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  Post([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

bool HeadlessKit::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

void HeadlessKit::Run() {
  std::unique_lock lock(mu_);
  running_ = true;
  for (;;) {
    cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    if (queue_.empty() && quit_) break;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked while the task runs, since tasks call Post, Return and others that take mu_.
    lock.unlock();
    task();
    lock.lock();
    // Tasks still queued at Terminate are left unrun. With three queued and quit_ set before Run,
    // the first runs and the other two do not.
    if (quit_) break;
  }
  running_ = false;
  cv_.notify_all();
}

void HeadlessKit::Terminate() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

void HeadlessKit::Navigate(const char* url) {
  std::lock_guard lock(mu_);
  url_ = url;
  // The page comes from either an address or a text, so setting one clears the other.
  html_.clear();
}
void HeadlessKit::SetHtml(const char* html) {
  std::lock_guard lock(mu_);
  html_ = html;
  url_.clear();
}
void HeadlessKit::SetTitle(const char* title) {
  std::lock_guard lock(mu_);
  title_ = title;
}
void HeadlessKit::SetSize(int width, int height, Hint hint) {
  // A minimum is recorded for MinSize and a maximum has no effect; the other hints resize at once,
  // with -1 leaving the position as it is.
  if (hint == Hint::kMin) {
    std::lock_guard lock(mu_);
    min_w_ = width;
    min_h_ = height;
    return;
  }
  if (hint == Hint::kMax) return;
  SetPosSize(-1, -1, width, height);
}
void HeadlessKit::Init(const char* script) {
  std::lock_guard lock(mu_);
  init_scripts_.emplace_back(script);
}
void HeadlessKit::Eval(const char* script) {
  {
    std::lock_guard lock(mu_);
    scripts_.emplace_back(script);
  }
  // Wakes WaitForScript, which may be waiting for just this script.
  cv_.notify_all();
}
void HeadlessKit::Dispatch(DispatchFn fn, void* arg) {
  Post([fn, arg] { fn(arg); });
}
void HeadlessKit::Bind(const char* name, BindFn fn, void* arg) {
  std::lock_guard lock(mu_);
  bindings_[name] = {fn, arg};
}
void HeadlessKit::Return(const char* id, int status, const char* result) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  // An unknown id is ignored, and so is a second answer, as the first one removes the entry.
  // Setting a promise twice would throw.
  if (it == pending_.end()) return;
  it->second.set_value({status, result});
  pending_.erase(it);
}

std::future<PageReply> HeadlessPage::Call(const std::string& name, const std::string& args) {
  std::promise<PageReply> p;
  auto f = p.get_future();
  std::string id;
  {
    std::lock_guard lock(kit_->mu_);
    id = std::to_string(kit_->next_id_++);
    // Registered before the task is queued, so Return finds the promise even if the loop runs the
    // call at once.
    kit_->pending_.emplace(id, std::move(p));
  }
  kit_->Post([kit = kit_, id, name, args] {
    std::pair<Kit::BindFn, void*> b{nullptr, nullptr};
    {
      std::lock_guard lock(kit->mu_);
      auto it = kit->bindings_.find(name);
      // Copied so that the bound function runs without mu_, which Return takes when the function
      // answers.
      if (it != kit->bindings_.end()) b = it->second;
    }
    if (!b.first) {
      kit->Return(id.c_str(), -1, json::QuoteString(name + " is not a function").c_str());
      return;
    }
    b.first(id.c_str(), args.c_str(), b.second);
  });
  return f;
}

std::vector<std::string> HeadlessPage::Scripts() {
  std::lock_guard lock(kit_->mu_);
  return kit_->scripts_;
}

std::optional<std::string> HeadlessPage::WaitForScript(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) {
  std::unique_lock lock(kit_->mu_);
  // Counts the scripts already tried, so a wake-up tests just the new ones. match runs with mu_
  // held and must not call back into the kit or page.
  size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < kit_->scripts_.size(); ++seen)
      if (match(kit_->scripts_[seen])) return kit_->scripts_[seen];
    if (kit_->cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A script may have arrived right at the deadline, so the rest are tried once more before
      // giving up.
      for (; seen < kit_->scripts_.size(); ++seen)
        if (match(kit_->scripts_[seen])) return kit_->scripts_[seen];
      return std::nullopt;
    }
  }
}

std::vector<std::string> HeadlessPage::InitScripts() {
  std::lock_guard lock(kit_->mu_);
  return kit_->init_scripts_;
}
std::vector<std::string> HeadlessPage::BoundNames() {
  std::lock_guard lock(kit_->mu_);
  std::vector<std::string> names;
  for (const auto& [n, b] : kit_->bindings_) names.push_back(n);
  return names;
}
std::string HeadlessPage::Url() {
  std::lock_guard lock(kit_->mu_);
  return kit_->url_;
}
std::string HeadlessPage::Html() {
  std::lock_guard lock(kit_->mu_);
  return kit_->html_;
}
std::string HeadlessPage::Title() {
  std::lock_guard lock(kit_->mu_);
  return kit_->title_;
}

// Window state. Each operation is carried to the window's thread, where it changes the
// state and hands the messages a real window would send to the hook.

void HeadlessKit::Deliver(NativeWindow::Message m) {
  MessageHook hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  const bool swallowed = hook && hook(m);
  // The hook's answer matters for kClose alone: if it does not swallow the message, the window is
  // marked closed and the loop ends.
  if (m == Message::kClose && !swallowed) {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      visible_ = false;
    }
    Terminate();
  }
}

bool HeadlessKit::SetMessageHook(MessageHook hook) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  hook_ = std::move(hook);
  return true;
}
bool HeadlessKit::IsMaximized() {
  std::lock_guard lock(mu_);
  return maximized_;
}
std::optional<Rect> HeadlessKit::GetRect() {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  return rect_;
}

void HeadlessKit::SetPosSize(int x, int y, int width, int height) {
  Post([this, x, y, width, height] {
    bool moved = false, sized = false;
    {
      std::lock_guard lock(mu_);
      Rect r = rect_;
      const int w = r.right - r.left, h = r.bottom - r.top;
      // A negative value means unchanged, and equal values send no message. From {0, 0, 800, 600},
      // a move to 10,20 gives {10, 20, 810, 620} and kMove alone.
      if (x >= 0 && y >= 0 && (x != r.left || y != r.top)) {
        r = {x, y, x + w, y + h};
        moved = true;
      }
      if (width >= 0 && height >= 0 && (width != w || height != h)) {
        r.right = r.left + width;
        r.bottom = r.top + height;
        sized = true;
      }
      rect_ = r;
      // While maximized, restored_ keeps the rectangle from before, which Restore brings back.
      if (!maximized_) restored_ = r;
    }
    // Sent after the lock is released, because Deliver takes mu_ itself.
    if (moved) Deliver(Message::kMove);
    if (sized) Deliver(Message::kSize);
  });
}
void HeadlessKit::UserMove(int x, int y) {
  SetPosSize(x, y, -1, -1);
}
void HeadlessKit::UserResize(int width, int height) {
  SetPosSize(-1, -1, width, height);
}

void HeadlessKit::Maximize() {
  Post([this] {
    {
      std::lock_guard lock(mu_);
      // A second Maximize would otherwise overwrite restored_ with the maximized rectangle.
      if (maximized_) return;
      restored_ = rect_;
      maximized_ = true;
      visible_ = true;
      // A fixed rectangle plays the part of the screen, so tests can rely on its size.
      rect_ = {0, 0, 1920, 1080};
    }
    Deliver(Message::kSize);
  });
}
void HeadlessKit::Restore() {
  Post([this] {
    {
      std::lock_guard lock(mu_);
      // Comes before the early return, so Restore also shows a hidden window that is not
      // maximized, without sending messages.
      visible_ = true;
      if (!maximized_) return;
      maximized_ = false;
      rect_ = restored_;
    }
    Deliver(Message::kSize);
    Deliver(Message::kMove);
  });
}
void HeadlessKit::Show() {
  Post([this] {
    std::lock_guard lock(mu_);
    visible_ = true;
  });
}
void HeadlessKit::Hide() {
  Post([this] {
    std::lock_guard lock(mu_);
    visible_ = false;
  });
}
void HeadlessKit::Close() {
  // Takes the same path as a user's close, so the hook may refuse it.
  Post([this] { Deliver(Message::kClose); });
}
void HeadlessKit::SetForeground() {
  Show();
}
void HeadlessKit::SetIcons(std::span<const std::span<const uint8_t>> pngs) {
  std::lock_guard lock(mu_);
  // Just the number of images is kept, undecoded, and it is set at once instead of through the
  // queue.
  icons_ = pngs.size();
}
bool HeadlessKit::Visible() {
  std::lock_guard lock(mu_);
  return visible_;
}
bool HeadlessKit::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}
size_t HeadlessKit::IconCount() {
  std::lock_guard lock(mu_);
  return icons_;
}
std::pair<int, int> HeadlessKit::MinSize() {
  std::lock_guard lock(mu_);
  return {min_w_, min_h_};
}

}  // namespace webview
