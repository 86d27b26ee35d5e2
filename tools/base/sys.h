// Facts of the running user's session that several modules read. Any thread; the
// environment is read at each call.
#pragma once

#include <string>

namespace base {

// The user's configuration folder: $XDG_CONFIG_HOME when it is absolute, else
// $HOME/.config, else the password database's home folder with /.config; empty when the
// user has no home folder at all. The one lookup of that folder for every module.
std::string UserConfigHome();

// The system's text for an errno value ("No such file or directory").
std::string SystemErrorText(int err);

}  // namespace base
