#pragma once

#include <mutex>
#include <utility>

namespace nimbo {

/// A value that can only be reached with its mutex held.
template <typename T>
class Guarded {
 public:
  /// Holds the lock for as long as it lives.
  template <typename Value>
  class Access {
   public:
    Access(std::mutex& mutex, Value& value) : lock_(mutex), value_(value) {}

    Value& operator*() const { return value_; }
    Value* operator->() const { return &value_; }

   private:
    std::lock_guard<std::mutex> lock_;
    Value& value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  Access<T> lock() { return {mutex_, value_}; }
  Access<const T> lock() const { return {mutex_, value_}; }

  T get() const { return *lock(); }
  void set(T value) { *lock() = std::move(value); }
  T exchange(T value) { return std::exchange(*lock(), std::move(value)); }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace nimbo
