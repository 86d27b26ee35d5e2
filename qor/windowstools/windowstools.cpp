/*
 * Turns a window's size, move and close messages into callbacks, passes simple requests on to the
 * window, starts detached processes and widens owner permissions. HandleWindowSizePos installs the
 * hook; from then on SubclassProc sorts the messages on the window's thread and hands them to the
 * goWnd functions, which look up the stored callback and run it. The callbacks live in one shared
 * object behind a mutex, while the minimise switch is a separate atomic that the close message
 * reads. Execute builds its argument list with SplitCommandLine.
 */
#include "qor/windowstools/windowstools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/base/format.h"

extern char** environ;

namespace windowstools {

extern const std::span<const uint8_t> kProgramIcon[];
extern const size_t kProgramIconCount;
extern const std::span<const uint8_t> kUpdateIcon;

namespace {

struct Callbacks {
  std::mutex mu;
  std::function<void(int, int)> size, position;
  std::function<void(int)> maximize;
  std::function<void()> minimize_on_close;
};
// Allocated on first use and not freed, so a message that arrives while the program's static
// objects are being destroyed still finds a valid mutex.
Callbacks& State() {
  static Callbacks* c = new Callbacks;
  return *c;
}
// Window's thread only.
int maximized_flag = 0;
// Atomic because SetMinimizeOnClose may run on another thread than the hook that reads it.
std::atomic<int> minimize_on_close_flag{0};

// The window's message hook: size, close and move messages as the window sees them.
bool SubclassProc(NativeWindow* window, NativeWindow::Message m) {
  switch (m) {
    case NativeWindow::Message::kSize:
      // Only a change of state is reported: the first size message of a maximised window gives 1,
      // later ones give nothing. The first message after a restore gives 0 and no size, because
      // the branches exclude each other.
      if (window->IsMaximized()) {
        if (maximized_flag == 0) {
          maximized_flag = 1;
          goWndMaximize(1);
        }
      } else if (maximized_flag == 1) {
        maximized_flag = 0;
        goWndMaximize(0);
      } else if (auto r = window->GetRect()) {
        goWndSize(r->right - r->left, r->bottom - r->top);
      }
      return false;
    case NativeWindow::Message::kClose:
      if (minimize_on_close_flag.load() == 1) {
        goMinimizeOnClose();
        // True marks the message as handled, which keeps the window open; false lets the close go
        // ahead.
        return true;
      }
      return false;
    case NativeWindow::Message::kMove:
      // Tests the remembered flag, not the window, so a move that comes before the size message
      // that clears the flag is not reported.
      if (maximized_flag == 0) {
        if (auto r = window->GetRect()) goWndPosition(r->left, r->top);
      }
      return false;
  }
  return false;
}

}  // namespace

void HandleWindowSizePos(NativeWindow* window, std::function<void(int, int)> size,
                         std::function<void(int, int)> position,
                         std::function<void(int)> maximize) {
  // The hook keeps the raw pointer, so it must not run once the window is gone. It is in place
  // before the callbacks are stored; a message in between finds the earlier callbacks or none,
  // which the goWnd functions accept.
  if (!window || !window->SetMessageHook(
                     [window](NativeWindow::Message m) { return SubclassProc(window, m); })) {
    std::fprintf(stderr, "HandleWindowSizePos Error: %d\n", window ? EBADF : EINVAL);
  }
  Callbacks& c = State();
  std::lock_guard lock(c.mu);
  c.size = std::move(size);
  c.position = std::move(position);
  c.maximize = std::move(maximize);
}

void HandleWindowHideOnClose(std::function<void()> on_close) {
  Callbacks& c = State();
  std::lock_guard lock(c.mu);
  c.minimize_on_close = std::move(on_close);
}

void SetMinimizeOnClose(bool on) {
  minimize_on_close_flag.store(on ? 1 : 0);
}

void goWndSize(int width, int height) {
  std::function<void(int, int)> cb;
  {
    // The callback is copied under the lock and called after it is released. The mutex is not
    // recursive, so a callback that sets new callbacks would otherwise deadlock.
    std::lock_guard lock(State().mu);
    cb = State().size;
  }
  if (cb && width > 0 && height > 0) cb(width, height);
}
void goWndPosition(int x, int y) {
  std::function<void(int, int)> cb;
  {
    std::lock_guard lock(State().mu);
    cb = State().position;
  }
  if (cb && x > 0 && y > 0) cb(x, y);
}
void goWndMaximize(int flag) {
  std::function<void(int)> cb;
  {
    std::lock_guard lock(State().mu);
    cb = State().maximize;
  }
  if (cb) cb(flag);
}
void goMinimizeOnClose() {
  std::function<void()> cb;
  {
    std::lock_guard lock(State().mu);
    cb = State().minimize_on_close;
  }
  if (cb) cb();
}

std::span<const std::span<const uint8_t>> ProgramIcon() {
  return {kProgramIcon, kProgramIconCount};
}

std::span<const uint8_t> UpdateIcon() {
  return kUpdateIcon;
}

void SetWindowIcon(NativeWindow* window) {
  if (window) window->SetIcons(ProgramIcon());
}
void SetWindowPosSize(NativeWindow* window, int x, int y, int width, int height) {
  if (!window) {
    std::fprintf(stderr, "set_window_pos Error: %d\n", EINVAL);
    return;
  }
  window->SetPosSize(x, y, width, height);
}
void MaximizeWindow(NativeWindow* window) {
  if (window) window->Maximize();
}
void RestoreWindow(NativeWindow* window) {
  if (window) window->Restore();
}
void ShowWindow(NativeWindow* window) {
  if (window) window->Show();
}
void HideWindow(NativeWindow* window) {
  if (window) window->Hide();
}
void CloseWindow(NativeWindow* window) {
  if (window) window->Close();
}
void SetForegroundWindow(NativeWindow* window) {
  if (window) window->SetForeground();
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char ch = line[i];
    // A backslash before other characters is kept as it is: a\b stays a\b, while \" adds only the
    // quote and skips both characters.
    if (ch == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
      word += line[++i];
      in_word = true;
    } else if (ch == '"') {
      quoted = !quoted;
      // Marks a word even if nothing follows between the quotes, so "" yields an empty word.
      in_word = true;
    } else if ((ch == ' ' || ch == '\t') && !quoted) {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is emptied before the next word.
      word.clear();
      in_word = false;
    } else {
      word += ch;
      in_word = true;
    }
  }
  // The last word has no blank after it. An unclosed quote ends here too, with the rest of the
  // line in one word.
  if (in_word) words.push_back(std::move(word));
  return words;
}

int Execute(std::string_view command_line) {
  // The arguments are passed as C strings, which a NUL would cut short.
  if (command_line.find('\0') != std::string_view::npos) return -1;
  std::vector<std::string> words = SplitCommandLine(command_line);
  if (words.empty()) return -1;
  std::vector<char*> argv;
  // The pointers lead into the strings of words, which must stay unchanged until the spawn call
  // returns.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  // Looks the first word up in PATH if it has no slash. The error comes back as the return value,
  // not through errno.
  const int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;
  // Nobody waits for the new process; reap it so it leaves no zombie behind.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

base::Status Add_DACL_CurrentUser(const std::string& path, uint32_t rights) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return base::Fail(base::Error::New(base::Format("%s: %s", path, std::strerror(errno))));
  // Checked against the effective user, so even root is refused on a path owned by someone else.
  if (st.st_uid != geteuid())
    return base::Fail(base::Error::New(base::Format("%s: %s", path, std::strerror(EPERM))));
  // Keeps the present permission bits and drops the file type. Rights are only added below: a
  // folder with mode 0 given read and write gets 0400, 0100 and 0200, so 0700; a plain file would
  // get 0600.
  mode_t mode = st.st_mode & 07777;
  const bool all = rights & kGenericAll;
  if (all || (rights & kGenericRead)) mode |= S_IRUSR | (S_ISDIR(st.st_mode) ? S_IXUSR : 0);
  if (all || (rights & kGenericWrite)) mode |= S_IWUSR;
  if (all || (rights & kGenericExecute)) mode |= S_IXUSR;
  if (chmod(path.c_str(), mode) != 0)
    return base::Fail(base::Error::New(base::Format("%s: %s", path, std::strerror(errno))));
  return {};
}

}  // namespace windowstools
