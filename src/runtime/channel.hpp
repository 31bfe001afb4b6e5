// Multi-producer multi-consumer channels with close detection, for the run queue, the
// spawn channel, mailboxes, pool job queues and one-slot replies.
//
// A channel is shared by `Sender` and `Receiver` handles; copying a handle adds a user of
// that side. When the last sender is gone, receivers drain what is queued and then see
// the channel closed; when the last receiver is gone, sends fail. One mutex and one
// condition variable per channel: simple, and the hot paths (a mailbox push, a run-queue
// take) hold the lock for a deque operation only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vantorel {

template <typename T>
class ChannelState {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

  // Blocks while a bounded channel is full. False when no receiver is left.
  bool send(T value) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_full_.wait(lock, [&] { return receivers_ == 0 || queue_.size() < capacity_; });
    if (receivers_ == 0) return false;
    queue_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Blocks until a value arrives; nullopt once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    return take_locked(lock);
  }

  enum class TryStatus { Value, Empty, Closed };
  TryStatus try_recv(T& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_.empty()) return senders_ == 0 ? TryStatus::Closed : TryStatus::Empty;
    out = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return TryStatus::Value;
  }

  void add_sender() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--senders_ == 0) {
      lock.unlock();
      not_empty_.notify_all();
    }
  }
  void add_receiver() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++receivers_;
  }
  void drop_receiver() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--receivers_ == 0) {
      // Nobody will read what is queued: drop it now rather than with the last sender.
      std::deque<T> dropped;
      dropped.swap(queue_);
      lock.unlock();
      not_full_.notify_all();
    }
  }

 private:
  std::optional<T> take_locked(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> out(std::move(queue_.front()));
    queue_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return out;
  }

  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> queue_;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
};

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) {
    if (state_) state_->add_sender();
  }
  Sender(const Sender& o) : Sender(o.state_) {}
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }
  bool send(T value) const { return state_ && state_->send(std::move(value)); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) {
    if (state_) state_->add_receiver();
  }
  Receiver(const Receiver& o) : Receiver(o.state_) {}
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Receiver() {
    if (state_) state_->drop_receiver();
  }
  std::optional<T> recv() const {
    if (!state_) return std::nullopt;
    return state_->recv();
  }
  using TryStatus = typename ChannelState<T>::TryStatus;
  TryStatus try_recv(T& out) const {
    if (!state_) return TryStatus::Closed;
    return state_->try_recv(out);
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = kUnbounded) {
  auto state = std::make_shared<ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vantorel
