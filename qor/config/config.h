// The user's per-product window settings: two window profiles ("admin", "live") with the
// window's place, size and maximised state, and the page theme, kept in one JSON file
// $XDG_CONFIG_HOME/KELMOR/<product name>/<product name>.json that replaces an older INI file
// of the same folder (converted once). The main loop holds the one FileConfig.
//
// Threads: HandleWindowSizePos on the main thread, the window callbacks and UpdateLogInOut
// on the window's thread; Save may run on other threads at the end. Nothing is locked
// (one thread at a time, as the window's dispatch guarantees).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tools/base/error.h"

namespace qor {

struct WndPos {
  int32_t Left = -1;
  int32_t Top = -1;
  int32_t Width = 1024;
  int32_t Height = 800;
  bool Maximize = true;
  friend bool operator==(const WndPos&, const WndPos&) = default;
};

struct UserParameters {
  std::string Theme;
};

// What the configuration needs of the window helpers.
class ConfigWindow {
 public:
  virtual ~ConfigWindow() = default;
  virtual void SetWindowPosSize(int32_t left, int32_t top, int32_t width, int32_t height) = 0;
  virtual void MaximizeWindow() = 0;
  virtual void RestoreWindow() = 0;
  // Registers the callbacks for size (width, height), position (x, y) and maximise (state).
  virtual void HandleWindowSizePos(std::function<void(int32_t, int32_t)> size,
                                   std::function<void(int32_t, int32_t)> position,
                                   std::function<void(int32_t)> maximize) = 0;
};

// "status %d: err %v".
struct FileConfigError {
  int Code = 0;
  base::Error Err;
  base::Error AsError() const;
};

class FileConfig {
 public:
  WndPos Admin;
  WndPos Live;
  std::string fileName;
  UserParameters UserParam;
  std::string account;
  bool lockcfg = false;

  // Defaults, then the folder $XDG_CONFIG_HOME/KELMOR/<product>; a folder that can not be
  // made ends the program ("Failed to create directory %v"). Loads the JSON file, or
  // converts the old INI file once.
  void Initialize(std::string_view product_name);
  // Initialize, with the folder error returned instead of ending the program.
  base::Status TryInitialize(std::string_view product_name);
  // The same in a given folder; the folder error is returned instead of ending the program.
  base::Status InitializeIn(const std::string& folder, std::string_view product_name);

  base::Status Load();
  // Through a temporary file and a rename.
  base::Status Save();
  // Reads the old INI file into the profiles; an unreadable file changes nothing.
  void LoadOldINI(const std::string& path);

  void HandleWindowSizePos(std::string_view profile, ConfigWindow& window);
  // Switches the window to the other profile and saves; "account not found" for any name
  // but "admin" and "live".
  base::Status UpdateLogInOut(std::string_view profile);
  void LockCfg() { lockcfg = true; }
  void UnlockCfg() { lockcfg = false; }

  // The JSON text that Save writes.
  std::string Encode() const;
  static std::string ConfigFolder();

 private:
  WndPos* Current();
  ConfigWindow* window_ = nullptr;
};

}  // namespace qor
