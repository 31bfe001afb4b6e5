// The epoll backend of the poller. Each socket is added once with read, write and
// hang-up interest, edge-triggered; an eventfd, added level-triggered, breaks a wait.
#include "runtime/poller.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "support/file_io.hpp"

namespace vantorel {

namespace {

// Events taken per wait; more stay queued in the kernel for the next one.
constexpr int kEventsPerPoll = 256;
// The event data of the eventfd: no socket's (those carry a descriptor below 2^32).
constexpr std::uint64_t kInterruptData = ~std::uint64_t{0};

std::uint64_t event_data(int fd, std::uint32_t generation) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(fd)) |
         (static_cast<std::uint64_t>(generation) << 32);
}

}  // namespace

Poller& Poller::instance() {
  // Never destroyed: worker threads may still poll while the process exits.
  static Poller* poller = new Poller();
  return *poller;
}

Poller::Poller() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ < 0 || event_fd_ < 0) {
    std::fprintf(stderr, "cannot start the poller: %s\n", os_error_text(errno).c_str());
    std::abort();
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kInterruptData;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, event_fd_, &ev);
}

Poller::~Poller() = default;

Poller::Slot* Poller::slot(int fd, bool make) {
  if (fd < 0) return nullptr;
  const auto index = static_cast<std::size_t>(fd);
  const std::size_t chunk = index / kSlotsPerChunk;
  if (chunk >= kChunks) return nullptr;
  Chunk* c = chunks_[chunk].load(std::memory_order_acquire);
  if (c == nullptr) {
    if (!make) return nullptr;
    std::lock_guard<std::mutex> lock(chunks_mutex_);
    c = chunks_[chunk].load(std::memory_order_acquire);
    if (c == nullptr) {
      c = new Chunk();  // kept for the life of the process, like the descriptor numbers
      chunks_[chunk].store(c, std::memory_order_release);
    }
  }
  return &(*c)[index % kSlotsPerChunk];
}

Result<void> Poller::watch(int fd) {
  Slot* s = slot(fd, true);
  if (s == nullptr) return make_error(os_error_text(EMFILE));
  std::uint32_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    generation = ++s->generation;
    s->watched = true;
    s->sides[0] = Side{};
    s->sides[1] = Side{};
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = event_data(fd, generation);
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int error = errno;
    std::lock_guard<std::mutex> lock(s->mutex);
    s->watched = false;
    return make_error(os_error_text(error));
  }
  watches_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

void Poller::unwatch(int fd) {
  Slot* s = slot(fd, false);
  if (s == nullptr) return;
  WaitTarget dropped[2];
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (!s->watched) return;
    s->watched = false;
    ++s->generation;
    dropped[0] = std::move(s->sides[0].waiter);
    dropped[1] = std::move(s->sides[1].waiter);
  }
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  watches_.fetch_sub(1, std::memory_order_relaxed);
}

void Poller::arm(int fd, Direction d) {
  Slot* s = slot(fd, false);
  if (s == nullptr) return;
  WaitTarget dropped;
  std::lock_guard<std::mutex> lock(s->mutex);
  Side& side = s->sides[static_cast<int>(d)];
  side.ready = false;
  dropped = std::move(side.waiter);
}

bool Poller::await(int fd, Direction d, WaitTarget target) {
  Slot* s = slot(fd, false);
  if (s == nullptr) return false;
  std::lock_guard<std::mutex> lock(s->mutex);
  Side& side = s->sides[static_cast<int>(d)];
  if (!s->watched || side.ready) {
    side.ready = false;
    return false;
  }
  side.waiter = std::move(target);
  return true;
}

bool Poller::poll(int timeout_ms, std::vector<WaitTarget>& woken) {
  std::unique_lock<std::mutex> polling(poll_mutex_, std::try_to_lock);
  if (!polling.owns_lock()) return false;
  epoll_event events[kEventsPerPoll];
  int n = ::epoll_wait(epoll_fd_, events, kEventsPerPoll, timeout_ms);
  for (int i = 0; i < n; ++i) {
    const std::uint64_t data = events[i].data.u64;
    if (data == kInterruptData) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t r = ::read(event_fd_, &count, sizeof count);
      continue;
    }
    Slot* s = slot(static_cast<int>(data & 0xFFFFFFFFu), false);
    if (s == nullptr) continue;
    const std::uint32_t ev = events[i].events;
    // An error or a hang-up ends both directions' waits: the operation then fails or
    // reads the end of the stream.
    const bool broken = (ev & (EPOLLERR | EPOLLHUP)) != 0;
    const bool sides[2] = {broken || (ev & (EPOLLIN | EPOLLRDHUP)) != 0,
                           broken || (ev & EPOLLOUT) != 0};
    std::lock_guard<std::mutex> lock(s->mutex);
    if (!s->watched || s->generation != static_cast<std::uint32_t>(data >> 32)) continue;
    for (int k = 0; k < 2; ++k) {
      if (!sides[k]) continue;
      Side& side = s->sides[k];
      if (side.waiter.box) {
        woken.push_back(std::move(side.waiter));
        side.waiter = WaitTarget{};
      } else {
        side.ready = true;
      }
    }
  }
  return true;
}

void Poller::interrupt() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(event_fd_, &one, sizeof one);
}

}  // namespace vantorel
