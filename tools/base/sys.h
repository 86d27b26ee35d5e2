// Facts of the running user's session that several modules read. Any thread; the
// environment is read at each call.
#pragma once

#include <string>

namespace base {

// The user's folders, by one rule: the variable when it is absolute, else the home folder
// ($HOME when absolute, else the password database's) with the default below it; empty
// when the user has no home folder at all. Never a shared folder such as /tmp. The one
// lookup of these folders for every module.
// $XDG_CONFIG_HOME, else <home>/.config.
std::string UserConfigHome();
// $XDG_STATE_HOME, else <home>/.local/state.
std::string UserStateHome();
// $XDG_DATA_HOME, else <home>/.local/share.
std::string UserDataHome();

// The system's text for an errno value ("No such file or directory").
std::string SystemErrorText(int err);

}  // namespace base
