/*
 * Sets the calling thread's name through pthread, after shortening it to the limit.
 */
#include "tools/base/thread.h"

#include <pthread.h>

#include <string>

namespace base {

void NameThisThread(std::string_view name) {
  // The copy supplies the terminating null that a string_view may lack.
  const std::string kept(name.substr(0, kThreadNameMax));
  pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace base
