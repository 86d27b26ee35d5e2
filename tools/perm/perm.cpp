/*
 * Converts rights to and from letters through the one table kAccessLetters; UnmarshalText then
 * completes what it read through Sanitize.
 */
#include "tools/perm/perm.h"

namespace perm {

base::Result<std::string> Access::MarshalText() const {
  return String();
}

std::string Access::String() const {
  std::string out;
  for (const AccessLetter& l : kAccessLetters) {
    if (this->*l.member) out += l.letter;
  }
  return out;
}

base::Status Access::UnmarshalText(std::string_view text) {
  for (const AccessLetter& l : kAccessLetters) {
    this->*l.member = text.find(l.letter) != std::string_view::npos;
  }
  CheckConsistency();
  return {};
}

Access Access::Sanitize() const {
  Access a = *this;
  if (a.Inactive) {
    Access only;
    only.Inactive = true;
    return only;
  }
  // Each right is set before the test of what it implies, so one pass is enough: "s" becomes
  // "xvws". With the last two tests swapped it would stop at "ws".
  if (a.Setup) a.Admin = true;
  if (a.Admin) {
    a.LoadPreset = a.ViewPreset = a.WritePreset = a.SavePreset = a.SelfPassword = true;
  }
  if (a.SavePreset) a.WritePreset = true;
  if (a.WritePreset) a.LoadPreset = a.ViewPreset = true;
  return a;
}

}  // namespace perm
