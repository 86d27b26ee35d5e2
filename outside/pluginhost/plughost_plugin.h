// plughost's plug-in commands: "info" prints a plug-in's descriptor, "run" drives one
// instance through its life with a generated tone.
#pragma once

namespace plughost {

// plughost info <plugin.so>
int InfoCommand(int argc, char** argv);
// plughost run <plugin.so> [--seconds S] [--fast] [--frames N] [--storage DIR]
//                          [--option NAME=VALUE]... [--json FILE|-]
int RunCommand(int argc, char** argv);

}  // namespace plughost
