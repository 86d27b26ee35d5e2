// Access rights of a user of the processing library: eight yes/no rights with a one-letter
// text form (sent to the library and stored as text), and the rule that completes a set with
// the rights it implies. A plain value type: any thread, no state.
#pragma once

#include <string>
#include <string_view>

#include "tools/base/error.h"

namespace perm {

struct Access {
  bool Setup = false;         // S: set-up of the processing library
  bool Admin = false;         // A: administration
  bool LoadPreset = false;    // x: load a preset
  bool ViewPreset = false;    // v: view presets
  bool WritePreset = false;   // w: write (change) a preset
  bool SavePreset = false;    // s: save a preset
  bool SelfPassword = false;  // p: change one's own password
  bool Inactive = false;      // -: the account is inactive

  // The letters of the rights that are set, in member order (S, A, x, v, w, s, p, -).
  base::Result<std::string> MarshalText() const;
  std::string String() const;
  // Each right is set when its letter occurs anywhere in `text` (case matters, order,
  // repetition and other characters do not), then the set is completed. Never fails.
  base::Status UnmarshalText(std::string_view text);

  // The completed copy: Inactive alone clears every other right; otherwise Setup implies
  // Admin, Admin implies the five preset and password rights, SavePreset implies
  // WritePreset, WritePreset implies LoadPreset and ViewPreset.
  Access Sanitize() const;
  void CheckConsistency() { *this = Sanitize(); }
  // Takes `other` as it is, without completing it.
  void ChangeAccess(const Access& other) { *this = other; }

  friend bool operator==(const Access&, const Access&) = default;
};

// The letter of each right, in member order.
struct AccessLetter {
  char letter;
  bool Access::*member;
};
inline constexpr AccessLetter kAccessLetters[] = {
    {'S', &Access::Setup},        {'A', &Access::Admin},       {'x', &Access::LoadPreset},
    {'v', &Access::ViewPreset},   {'w', &Access::WritePreset}, {'s', &Access::SavePreset},
    {'p', &Access::SelfPassword}, {'-', &Access::Inactive},
};

}  // namespace perm
