// One deliberate fault per argument; exits 0 when nothing stopped it. Built only for the
// checks in this folder's CMakeLists.txt.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Picks one function by the program's argument and lets it do its damage at run time. The volatile
// values keep the compiler from computing the overflow in advance or dropping the leaked
// allocation.
volatile int g_big = 2147483647;
int g_shared = 0;

int Undefined() {
  volatile int one = 1;
  const int sum = g_big + one;  // signed overflow
  std::printf("%d\n", sum);
  return 0;
}

int HeapOverflow() {
  char* p = static_cast<char*>(std::malloc(8));
  // Index 8 is the first byte past the 8 allocated.
  volatile int i = 8;
  p[i] = 1;
  std::printf("%d\n", p[0]);
  std::free(p);
  return 0;
}

int Leak() {
  void* volatile p = std::malloc(64);
  std::memset(p, 1, 64);
  // Overwrites the only pointer to the block, so nothing reaches it at exit.
  p = nullptr;
  return 0;
}

int Race() {
  std::thread a([] {
    for (int i = 0; i < 100000; ++i) ++g_shared;
  });
  for (int i = 0; i < 100000; ++i) ++g_shared;
  a.join();
  std::printf("%d\n", g_shared);
  return 0;
}

int CrashAfterText() {
  std::printf("the expected text\n");
  // abort() need not flush stdio buffers, so without this the text could be lost when stdout is a
  // pipe.
  std::fflush(stdout);
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const char* what = argc > 1 ? argv[1] : "";
  if (std::strcmp(what, "undefined") == 0) return Undefined();
  if (std::strcmp(what, "heap-overflow") == 0) return HeapOverflow();
  if (std::strcmp(what, "leak") == 0) return Leak();
  if (std::strcmp(what, "race") == 0) return Race();
  if (std::strcmp(what, "crash-after-text") == 0) return CrashAfterText();
  std::fprintf(stderr, "usage: ci_fault undefined|heap-overflow|leak|race|crash-after-text\n");
  return 2;
}
