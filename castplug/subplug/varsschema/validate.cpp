/*
 * Decides whether a parameter description is accepted, with the cheap checks first: empty text,
 * byte size, a usable schema, well-formed XML, element count and depth, and only then the RelaxNG
 * validation. The first check that fails sets the error text and ends the call. The parsed schema
 * and its lock are shared by the whole process, while the document, validation context and error
 * collector belong to one call.
 */
#include "castplug/subplug/varsschema/validate.h"

#include <libxml/parser.h>
#include <libxml/relaxng.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <memory>
#include <mutex>
#include <string>

#include "tools/base/strings.h"

extern const char kVarsSchemaText[];
extern const std::size_t kVarsSchemaText_size;

namespace castplug {

namespace {

// Stands in for libxml2's default handler, which prints to stderr.
void IgnoreMessage(void*, const char*, ...) {}

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct ValidCtxtFree {
  void operator()(xmlRelaxNGValidCtxt* c) const { xmlRelaxNGFreeValidCtxt(c); }
};

// The schema, parsed on first use and kept for the process; null when it did not parse.
struct ParsedSchema {
  std::mutex mutex;  // one validation at a time
  xmlRelaxNG* schema = nullptr;
  bool no_parser_context = false;

  // Keeps two failures apart: no parser context sets the flag, while a schema that does not parse
  // leaves only the pointer null. ValidateVarsXml reports each with its own message.
  ParsedSchema() {
    xmlInitParser();
    xmlRelaxNGParserCtxt* parser =
        xmlRelaxNGNewMemParserCtxt(kVarsSchemaText, static_cast<int>(kVarsSchemaText_size));
    if (parser == nullptr) {
      no_parser_context = true;
      return;
    }
    xmlRelaxNGSetParserErrors(parser, IgnoreMessage, IgnoreMessage, nullptr);
    xmlRelaxNGSetParserStructuredErrors(
        parser, [](void*, xmlError*) {}, nullptr);
    schema = xmlRelaxNGParse(parser);
    xmlRelaxNGFreeParserCtxt(parser);
  }
  ~ParsedSchema() {
    if (schema) xmlRelaxNGFree(schema);
  }
};

// The language lets one thread build the static while others wait. A failed parse is kept too and
// not tried again.
ParsedSchema& Schema() {
  static ParsedSchema parsed;
  return parsed;
}

// Counts elements and the deepest nesting; stops early once a bound is passed.
bool WithinBounds(const xmlNode* root, std::string& error) {
  size_t elements = 0;
  size_t depth = 1;
  // Walks along the child, sibling and parent links without recursion, so deep nesting uses no
  // call stack.
  const xmlNode* n = root;
  while (n) {
    if (n->type == XML_ELEMENT_NODE) {
      if (++elements > kMaxVarsXmlElements) {
        error = "vars.xml is refused: more than " + std::to_string(kMaxVarsXmlElements) +
                " elements to validate";
        return false;
      }
      // The root is level 1, so 64 nested levels pass and an element at level 65 is refused.
      if (depth > kMaxVarsXmlDepth) {
        error = "vars.xml is refused: elements nested deeper than " +
                std::to_string(kMaxVarsXmlDepth) + " levels";
        return false;
      }
    }
    if (n->type == XML_ELEMENT_NODE && n->children) {
      n = n->children;
      ++depth;
      continue;
    }
    // Climbs until a node has a next sibling, taking back one level per step. Arriving at the
    // root's parent means the tree is done.
    while (n && !n->next) {
      n = n->parent;
      --depth;
      if (n == root->parent) return true;
    }
    if (n) n = n->next;
  }
  return true;
}

}  // namespace

std::string_view VarsSchemaText() {
  return {kVarsSchemaText, kVarsSchemaText_size};
}

void CollectVarsXmlError(void* collector, _xmlError* error) {
  auto* c = static_cast<VarsXmlCollector*>(collector);
  if (c == nullptr || error == nullptr) return;
  if (c->names_node) return;
  const bool names_node = error->node != nullptr;
  // For errors A without a node, then B and C with one: A is stored, B replaces it, and C is
  // dropped by the check above.
  if (!c->message.empty() && !names_node) return;
  c->message = error->message ? error->message : "";
  c->node_path.clear();
  if (names_node) {
    // libxml2 allocates the path, and the caller has to release it with xmlFree.
    xmlChar* path = xmlGetNodePath(static_cast<xmlNode*>(error->node));
    if (path) {
      c->node_path = reinterpret_cast<const char*>(path);
      xmlFree(path);
    }
  }
  c->names_node = names_node;
}

bool ValidateVarsXml(std::string_view text, std::string& error) {
  // An empty description can never be merged: refused here, so that the sub-plug-in is
  // skipped instead of failing the merge of the whole instance.
  if (text.empty()) {
    error = "vars.xml is empty";
    return false;
  }
  // libxml2 takes the length as an int, so the cast further down needs this bound.
  if (text.size() > kMaxVarsXmlBytes || text.size() > static_cast<size_t>(INT_MAX)) {
    error = "vars.xml is refused: " + std::to_string(text.size()) + " bytes, more than " +
            std::to_string(kMaxVarsXmlBytes) + " to validate";
    return false;
  }
  ParsedSchema& parsed = Schema();
  if (parsed.no_parser_context) {
    error = "internal: no RelaxNG parser context";
    return false;
  }
  if (parsed.schema == nullptr) {
    error = "internal: host RelaxNG schema failed to parse";
    return false;
  }
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), "vars.xml", nullptr,
                    XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET));
  if (!doc) {
    error = "vars.xml is not well-formed";
    return false;
  }
  if (!WithinBounds(xmlDocGetRootElement(doc.get()), error)) return false;

  // Reading and counting are done before the lock is taken, so threads wait for each other only
  // during the validation itself.
  std::lock_guard lock(parsed.mutex);
  std::unique_ptr<xmlRelaxNGValidCtxt, ValidCtxtFree> ctxt(xmlRelaxNGNewValidCtxt(parsed.schema));
  // Remains the reported text when no validation context could be created or no error message was
  // collected.
  std::string message = "does not conform to the host vars schema";
  VarsXmlCollector collector;
  if (ctxt) {
    xmlRelaxNGSetValidStructuredErrors(ctxt.get(), CollectVarsXmlError, &collector);
    // Only 0 means valid; a positive result (invalid) and a negative one (internal error) both
    // lead to refusal.
    if (xmlRelaxNGValidateDoc(ctxt.get(), doc.get()) == 0) return true;
    if (!collector.message.empty()) message = collector.message;
  }
  error = std::string(base::TrimBlanks(message, "\n\r", base::TrimEnds::kBack));
  if (!collector.node_path.empty()) error += " (" + collector.node_path + ")";
  return false;
}

}  // namespace castplug
