#pragma once

// A bounded multi-producer, single-consumer queue with non-blocking sends.
// Capacity is fixed at creation. A send into a full queue drops the item
// (the caller decides what that means); a send after the receiver is gone
// reports `disconnected`. Senders are copyable; the receiver is move-only.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vostrel {

enum class SendResult { taken, full, disconnected };

namespace detail {

template <typename T>
struct QueueChannel {
  explicit QueueChannel(size_t capacity_) : capacity(capacity_) {}
  std::mutex mutex;
  std::deque<T> items;
  const size_t capacity;
  size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueChannel<T>> channel) : channel_(std::move(channel)) {
    attach();
  }
  Sender(const Sender& other) : channel_(other.channel_) { attach(); }
  Sender(Sender&& other) noexcept : channel_(std::move(other.channel_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(channel_, other.channel_);
    return *this;
  }
  ~Sender() { detach(); }

  // Never blocks longer than the queue's short internal lock.
  SendResult try_send(T item) {
    if (!channel_) return SendResult::disconnected;
    std::lock_guard lock(channel_->mutex);
    if (!channel_->receiver_alive) return SendResult::disconnected;
    if (channel_->items.size() >= channel_->capacity) return SendResult::full;
    channel_->items.push_back(std::move(item));
    return SendResult::taken;
  }

  bool connected() const {
    if (!channel_) return false;
    std::lock_guard lock(channel_->mutex);
    return channel_->receiver_alive;
  }

 private:
  void attach() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
  }
  void detach() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    --channel_->senders;
  }

  std::shared_ptr<detail::QueueChannel<T>> channel_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueChannel<T>> channel) : channel_(std::move(channel)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    channel_ = std::move(other.channel_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The oldest item, or nothing when the queue is empty. Never blocks.
  std::optional<T> try_receive() {
    if (!channel_) return std::nullopt;
    std::lock_guard lock(channel_->mutex);
    if (channel_->items.empty()) return std::nullopt;
    T item = std::move(channel_->items.front());
    channel_->items.pop_front();
    return item;
  }

  // Everything queued right now, oldest first. Never blocks.
  std::vector<T> drain() {
    std::vector<T> out;
    if (!channel_) return out;
    std::lock_guard lock(channel_->mutex);
    out.reserve(channel_->items.size());
    for (auto& item : channel_->items) out.push_back(std::move(item));
    channel_->items.clear();
    return out;
  }

  // True while at least one sender exists.
  bool has_senders() const {
    if (!channel_) return false;
    std::lock_guard lock(channel_->mutex);
    return channel_->senders > 0;
  }

  size_t capacity() const { return channel_ ? channel_->capacity : 0; }

  // Ends the queue: later sends report disconnected; queued items are dropped.
  void close() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_alive = false;
    channel_->items.clear();
  }

 private:
  std::shared_ptr<detail::QueueChannel<T>> channel_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_bounded_queue(size_t capacity) {
  auto channel = std::make_shared<detail::QueueChannel<T>>(capacity);
  return {Sender<T>(channel), Receiver<T>(channel)};
}

}  // namespace vostrel
