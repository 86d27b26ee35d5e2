// A small run of the logging library: console at INFO (+1 per -v), the ring enabled,
// one line of every severity, a few lines from a second thread through the ring.
#include <cstdio>
#include <cstring>
#include <thread>

#include "tools/plog/log.h"
#include "tools/plog/plog_src/plog.h"

int main(int argc, char** argv) {
  plog::Severity severity = plog::kInfo;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "--verbose") == 0) ++severity;
  }
  plog::Init_System("plog_demo", severity);
  plog::EnableAsync();

  plog::Level(1, "FATAL line (the process goes on: only plog::Fatal ends it)");
  plog::Error("ERROR line: %s", "something failed");
  plog::Warning("WARN line %d", 3);
  plog::Info("INFO line, severity maximum %d", plog::GetSeverity());
  plog::Verbose("VERB line");
  plog::Level(6, "VERB2 line");
  plog::Verbose3("VERB3 line");
  plog::Verbose4("VERB4 line");
  plog::Verbose5("VERB5 line");
  PLOG(plog::kDebug) << "DEBUG line, straight on the main logger";
  plog::Info("non-Latin text: %s", "Grüße, Привет, 日本語");

  std::thread audio([] {
    for (int i = 0; i < 5; ++i)
      PLOG_AUDIO(plog::kInfo) << "audio thread: chunk " << i << " of " << 5;
  });
  audio.join();
  plog_async_drain();  // the drainer would replay them within 10 ms as well

  plog::Info("dropped records: %d", plog_async_dropped());
  std::printf("plog_demo: done, %llu records dropped\n",
              static_cast<unsigned long long>(plog_async_dropped()));
  return 0;
}
