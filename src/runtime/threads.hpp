// Naming the threads the runtime and the services start ("Vantorel-worker-3"), so that
// tools that list a process's threads (top -H, gdb, /proc) show what each is for.
#pragma once

#include <string>

namespace vantorel {

// Names the calling thread; the platform keeps the first 15 bytes.
void name_this_thread(const std::string& name);

}  // namespace vantorel
