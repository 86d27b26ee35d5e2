// The metadata script engine: every metadata source owns one MetadataParser, the host of
// the operator's Lua script for that source. The source sets the script text, starts a run
// for each connection, file read or fetch (StartRun), feeds each received piece of text
// (Feed), ends the run (FinishRun) and receives every document the script sends through its
// document sink. Log lines go to the ScriptLog the owner installs (the plug-in installs its
// main logger); text that comes from the input or the script is written with its control
// characters escaped.
//
// The script runs in a fresh Lua state per run, in a sandbox (no files, no code loading, no
// process or locale access, protected metatables), with a memory cap and a time budget per
// entry that pcall cannot outlast.
//
// Threads: StartRun, Feed, FinishRun, SetScriptText and ClearScript take the parser's lock
// and may block while a script runs (at most the time budget plus the time of one C call of a
// script function that does not poll the deadline). HasMetadata, SendMetadata, ResetDocument and
// DocumentText take no lock: call them on the thread that has just returned from Feed, or from
// script functions. status() may be read from any thread. Nothing here may run on the audio thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

struct lua_State;
struct lua_Debug;

namespace castplug::metadata {

enum class ScriptStatus : int32_t { NoScript = 0, Ready = 1, ScriptError = 3 };
// How the source groups received bytes for this parser; set by each StartRun from the mode
// that the main chunk chose.
enum class InputFraming : int32_t { None = 0, Characters = 1, Lines = 2, Documents = 3 };
enum class ParserMode : int32_t { Char = 0, Line = 1, Xml = 2, Json = 3 };

// Severities on the shared scale.
inline constexpr int32_t kLogError = 2;
inline constexpr int32_t kLogWarn = 3;
inline constexpr int32_t kLogInfo = 4;
inline constexpr int32_t kLogVerb = 5;
inline constexpr int32_t kLogVerb3 = 7;
inline constexpr int32_t kLogVerb5 = 9;

// Where the parser's log lines go. Called on the thread of the entry that runs the script,
// under the parser's lock; must not call back into the parser.
class ScriptLog {
 public:
  virtual ~ScriptLog() = default;
  virtual bool Enabled(int32_t severity) const = 0;
  virtual void Write(int32_t severity, std::string_view text) = 0;
};

// Limits of one script. The defaults are the product's; tests and the luameta tool may
// shorten the time budget.
struct ScriptLimits {
  std::chrono::milliseconds time_budget{2000};  // per StartRun, Feed or FinishRun
  // Bytes of the Lua state, of the content the script put into the outgoing document, and
  // of the texts a script function builds outside the state while it runs (log lines,
  // transliterations, parsed documents).
  std::size_t memory_limit = std::size_t{128} << 20;
  int parse_nesting = 8;  // ParseXML/ParseJSON called from callbacks of an outer parse
};

// The count hook runs every kHookInstructionCount instructions (fewer while the script holds
// much memory, see kHookInstructionWork) and the call hook at every function call (C
// functions included), so a loop of long C calls is stopped at its next
// call; the allocator reads the clock after every kAllocationPollBytes it hands out, so work
// that builds large values without calls (concatenation) is stopped too. The long C
// functions of scripts (pattern matching, transliteration) poll the deadline themselves.
inline constexpr int kHookInstructionCount = 100000;
// Fewer instructions between two clock reads while the script holds more memory: this many
// bytes divided by the bytes the state and the document hold (at least 1), so that the
// instructions between two reads can together touch about this much memory.
inline constexpr std::size_t kHookInstructionWork = std::size_t{256} << 20;
// The largest hash part of one table (slots); a script that builds a larger one ends with
// "script table size limit exceeded (32768 keys)". Lists (keys 1 to n) are not limited.
inline constexpr std::size_t kMaxTableHashKeys = std::size_t{1} << 15;
// The size of one slot of a table's hash part in Lua 5.4 (a value, a key and a link).
inline constexpr std::size_t kLuaNodeBytes = 24;
inline constexpr std::size_t kAllocationPollBytes = std::size_t{1} << 20;
inline constexpr int kXmlNestingLimit = 64;
// The node visits an XPath expression may cost at most (the document's node count raised to
// the expression's power, see XPath): one over it is refused and gives an empty text.
inline constexpr double kMaxXPathWork = 33554432.0;
inline constexpr int kJsonNestingLimit = 64;
// A text value of the metadata document that a script sends is cut to this many bytes (on
// a character boundary, "..." added): twice the largest in-band metadata block of a stream.
inline constexpr std::size_t kMaxMetadataValueBytes = 8192;
// A line of up to this many bytes is delivered whole; a longer one in pieces of this size.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

// Every log line that carries input or script text escapes it with base::EscapeControlChars.

// What the document accounting counts per node and per attribute besides its texts.
inline constexpr std::size_t kDocumentNodeOverhead = 64;

// The counted size of a node and everything below it (see kDocumentNodeOverhead).
std::size_t CountedBytes(pugi::xml_node top);

// Calls visit(node) for every node below `top` (not `top` itself), in document order. The
// visit may change values and attributes but not the tree; a visit that returns a bool ends
// the walk by returning false.
template <typename Visit>
void ForEachDescendant(pugi::xml_node top, const Visit& visit) {
  pugi::xml_node node = top.first_child();
  while (node) {
    if constexpr (std::is_same_v<decltype(visit(node)), bool>) {
      if (!visit(node)) return;
    } else {
      visit(node);
    }
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != top && !node.next_sibling()) node = node.parent();
    if (node == top) break;
    node = node.next_sibling();
  }
}

class MetadataParser {
 public:
  // (parser, document text) for each document the script sends.
  using DocumentSink = std::function<void(MetadataParser&, const std::string&)>;
  using AlbumArtSink = std::function<void(MetadataParser&, const std::filesystem::path&)>;
  // (text, user1, user2) for the script function print.
  using PrintSink = void (*)(const char* text, void* user1, void* user2);

  MetadataParser();
  ~MetadataParser();
  MetadataParser(const MetadataParser&) = delete;
  MetadataParser& operator=(const MetadataParser&) = delete;

  // Set once, before the first run.
  void SetSinks(DocumentSink document_sink, AlbumArtSink album_art_sink, PrintSink print_sink,
                void* print_user1, void* print_user2);
  void SetLog(std::shared_ptr<ScriptLog> log);
  void SetLimits(const ScriptLimits& limits);

  // framing None, the text kept for the next StartRun, status Ready. Always true.
  bool SetScriptText(std::string text);
  void ClearScript();

  // The scripts folder and the names of its .lua files (without the extension), as the
  // folder scan finds them.
  void SetKnownScripts(std::filesystem::path scripts_dir, std::vector<std::string> names);
  std::vector<std::string> KnownScriptNames() const;
  // The text of a known script (CR LF read as LF, decoded to UTF-8); empty for a name that
  // is not listed or a file that cannot be read.
  std::string LoadKnownScript(std::string_view name) const;

  // A new run: fresh state, script compiled and run, OnConnect(name) unless name is "init".
  // False when the state, the script or OnConnect failed.
  bool StartRun(std::string_view name);
  // Delivers one received piece in the mode current when it starts: characters, lines
  // (joined across pieces; the last one waits for its separator or FinishRun), an XML
  // document or JSON texts (each up to the first zero byte). False without a state, after a
  // parse failure, or after a callback error in character, line or XML input (JSON input
  // goes on with its next text). An XML root refused for its nesting depth is handled: it
  // is logged once and the feed goes on with the next root. After a callback error last_error() is
  // set and the piece counts as handled (a source should not feed it again); in XML and JSON input
  // the document that the failing callbacks had built is discarded. quiet silences the log lines of
  // XML and JSON parse failures only.
  bool Feed(std::string_view text, bool quiet);
  // Delivers a line left without separator, calls OnDisconnect when a connection is open,
  // then sends the document unless it was sent or declined. False without a state or when
  // OnDisconnect failed (nothing is sent).
  bool FinishRun();

  bool HasMetadata() const;
  void SendMetadata();
  void ResetDocument();
  std::string DocumentText() const;

  // Any thread: the running entry, and every later one, ends with the run-time limit error
  // at its next deadline check, as if its deadline had passed. For an engine whose input
  // was stopped.
  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }

  ScriptStatus status() const { return status_.load(std::memory_order_acquire); }
  InputFraming framing();                    // takes the lock
  ParserMode mode() const { return mode_; }  // on the thread of the entries
  bool metadata_sent() const { return metadata_sent_; }
  void ClearMetadataSent() { metadata_sent_ = false; }
  // The latest Lua error (position prefix reduced to the line number) and the latest
  // callback error since the last Feed or send.
  std::string error_text() const;
  std::string last_error() const;

  // What an XMLNode object of a script holds (internal).
  struct NodeHolder;

 private:
  friend struct ScriptApi;
  friend struct NodeMethods;
  // Pushes the arguments of a callback; returns their number, or -1 to skip the call.
  using PushArgs = int (*)(lua_State* L, MetadataParser* parser, const void* data);

  bool CreateState();
  void CloseState();
  void BeginEntry();
  void EndEntry();
  std::string TakeErrorText(int status);
  void ReportScriptError(int status);
  void ReportCallbackError(int status);
  // Calls the global function `name` with the arguments push makes, in protected mode. A
  // global that is not a function is skipped (*called false) and counts as success; false
  // after an error, which is reported as a callback error.
  bool CallGlobal(const char* name, PushArgs push, const void* data, bool* called = nullptr);

  bool FeedCharacters(std::string_view text);
  bool FeedLines(std::string_view text);
  bool DeliverLine(bool* stop);
  bool FlushPendingLine();
  bool FeedXml(std::string_view text, bool quiet);
  bool FeedJson(std::string_view text, bool quiet);
  bool DeliverXmlRoot(pugi::xml_node root);
  bool WalkXmlNode(pugi::xml_node node, int depth);

  bool LogEnabled(int32_t severity) const;
  void Log(int32_t severity, std::string_view text) const;
  void LogEscaped(int32_t severity, std::string_view prefix, std::string_view text) const;
  pugi::xml_node document_metadata();
  void LoadDefaultOrClear();
  // Removes the children of parent (or node itself) and unbinds the XMLNode objects of the
  // removed nodes first.
  void RemoveChildren(pugi::xml_node parent);
  void RemoveNode(pugi::xml_node node);
  void UnbindSubtree(pugi::xml_node top, bool include_top);
  void UnbindAll();
  void RegisterHolder(NodeHolder* holder);
  void UnregisterHolder(NodeHolder* holder);

  static void* Allocate(void* ud, void* ptr, std::size_t old_size, std::size_t new_size);
  static void RunTimeHook(lua_State* L, lua_Debug* ar);
  // Marks the entry expired and arms the hook at every instruction.
  void Expire();
  static int HookCountFor(std::size_t bytes);
  // Sets the count hook's period for the memory held now (see kHookInstructionWork).
  void AdjustHookCount();
  // Raises the run-time limit error once the deadline has passed; `level` names the
  // function whose line prefixes the message (0 the running one, 1 its caller).
  void CheckDeadline(lua_State* L, int level);
  // Raises the memory limit error unless `bytes` more fit beside the state and the document.
  void CheckRoom(lua_State* L, std::size_t bytes);
  // Document accounting: bytes added to and removed from document_.
  void DocumentGrew(std::size_t bytes) { document_bytes_ += bytes; }
  void DocumentShrank(std::size_t bytes) {
    document_bytes_ = bytes < document_bytes_ ? document_bytes_ - bytes : 0;
  }
  std::string MemoryLimitText() const;
  std::string RunTimeLimitText() const;
  // True once the deadline of the entry has passed (see input_modes.cpp).
  bool StopFeedAtDeadline();

  // Sinks and settings.
  DocumentSink document_sink_;
  AlbumArtSink album_art_sink_;
  PrintSink print_sink_ = nullptr;
  void* print_user1_ = nullptr;
  void* print_user2_ = nullptr;
  std::shared_ptr<ScriptLog> log_;
  ScriptLimits limits_;

  std::filesystem::path scripts_dir_;
  mutable std::shared_mutex known_scripts_lock_;
  std::vector<std::string> known_script_names_;

  std::atomic<ScriptStatus> status_{ScriptStatus::NoScript};
  std::atomic<bool> cancelled_{false};
  std::string script_text_;
  ParserMode mode_ = ParserMode::Char;
  mutable std::mutex error_lock_;  // error texts are read by status readers
  std::string error_text_;
  std::string last_error_;

  std::mutex lock_;
  lua_State* lua_ = nullptr;
  std::int64_t deadline_ = INT64_MAX;  // steady clock, ns
  bool expired_ = false;               // the deadline passed: the hook raises at every instruction
  bool connection_open_ = false;
  bool metadata_sent_ = false;
  pugi::xml_document document_;
  InputFraming framing_ = InputFraming::None;

  // Per run.
  std::string line_buffer_;       // a line still waiting for its separator
  bool line_cr_pending_ = false;  // the last piece ended with CR: a leading LF is skipped
  int parse_depth_ = 0;
  bool xml_too_deep_ = false;        // the walk of the current XML root was refused for its depth
  pugi::xml_node current_xml_node_;  // the node the XML walk visits, for XPath

  // Counting allocator of the Lua state.
  std::size_t memory_used_ = 0;
  bool memory_refused_ = false;
  bool table_refused_ = false;  // the refused block was a table's hash part over the limit
  // The size of the userdata that owns a buffer of the library (learnt when the state is
  // made), and whether the last block handed out was one: the next new block is its buffer.
  bool probe_box_ = false;
  std::size_t box_bytes_ = 0;
  bool after_box_ = false;
  int hook_count_ = kHookInstructionCount;
  std::size_t grown_since_poll_ = 0;
  // Counted size of what the script added to document_ (names, texts, attributes and a
  // per-node overhead), charged against the limit with memory_used_.
  std::size_t document_bytes_ = 0;
  std::size_t reserved_bytes_ = 0;  // held by running script functions outside the state  // bytes
                                    // allocated since the allocator last read the clock

  // Live XMLNode holders by the document node they are bound to, so that removing a
  // subtree unbinds them before pugixml reuses the nodes' memory.
  std::unordered_multimap<pugi::xml_node_struct*, NodeHolder*> holders_;
};

}  // namespace castplug::metadata
