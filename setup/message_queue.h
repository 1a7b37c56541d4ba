// An unbounded first-in first-out queue that any number of threads may put
// into and one thread takes from. Putting never blocks for long (one short
// lock); taking never waits: an empty queue gives none.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace model_setup {

template <typename T>
class MessageQueue {
 public:
  void put(T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
  }

  std::optional<T> try_get() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
};

}  // namespace model_setup
