#include "runtime/threads.hpp"

#include <pthread.h>

namespace vantorel {

namespace {
// Linux accepts thread names of at most 15 bytes.
constexpr std::size_t kOsThreadNameMax = 15;
}  // namespace

void name_this_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, kOsThreadNameMax).c_str());
}

}  // namespace vantorel
