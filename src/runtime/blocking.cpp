// Blocking sections: a thread-local pointer to the hooks of the actor runtime.
#include "runtime/blocking.hpp"

namespace vantorel {

namespace {
thread_local const BlockingHooks* t_hooks = nullptr;
}

void set_thread_blocking_hooks(const BlockingHooks* hooks) { t_hooks = hooks; }

Result<BlockingScope> BlockingScope::enter(std::string_view service) {
  const BlockingHooks* hooks = t_hooks;
  if (hooks != nullptr && hooks->enter != nullptr) {
    Result<void> entered = hooks->enter(hooks->context, service);
    if (!entered) return std::move(entered).take_error();
  }
  return BlockingScope(hooks);
}

BlockingScope::~BlockingScope() {
  if (hooks_ != nullptr && hooks_->leave != nullptr) hooks_->leave(hooks_->context);
}

}  // namespace vantorel
