// Validation of a sub-plug-in's parameter description against the RelaxNG schema that
// castplug carries, with libxml2. The schema is parsed once, from memory, and kept; each
// description is read from memory with libxml2's own error output suppressed and
// validated with a structured error handler that keeps the first error naming a node,
// with that node's path.
// libxml2's RelaxNG validator can take very long on some inputs, and a running validation
// cannot be stopped; so a description is bounded before it is validated (bytes, element
// count and nesting depth, see the limits below), and one over a bound is refused. The
// schema itself has no interleave, which keeps the validator's work near linear in the
// size of the document. Threads: any; validations run one at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct _xmlError;

namespace castplug {

inline constexpr size_t kMaxVarsXmlBytes = 512 * 1024;
inline constexpr size_t kMaxVarsXmlElements = 5000;
inline constexpr size_t kMaxVarsXmlDepth = 64;

// The schema text built into castplug.
std::string_view VarsSchemaText();

// What CollectVarsXmlError keeps of the errors of one validation.
struct VarsXmlCollector {
  std::string message;
  std::string node_path;
  bool names_node = false;
};

// The structured error handler of the validation: the first error that names a node wins
// over earlier errors that name none; otherwise the first error.
void CollectVarsXmlError(void* collector, _xmlError* error);

// True when `text` conforms; otherwise false with `error` set to the message (trailing
// line ends removed) and " (<node path>)" when the error names a node. An empty text is
// refused with "vars.xml is empty".
bool ValidateVarsXml(std::string_view text, std::string& error);

}  // namespace castplug
