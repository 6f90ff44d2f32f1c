// A 32-bit counter changed only with interlocked operations.
#ifndef SONAVEL_SYSTEM_ATOMIC32_H_
#define SONAVEL_SYSTEM_ATOMIC32_H_

#include <atomic>
#include <cstdint>

namespace sonavel {

class Atomic32 {
 public:
  explicit Atomic32(int32_t initial = 0) : value_(initial) {}
  Atomic32(const Atomic32&) = delete;
  Atomic32& operator=(const Atomic32&) = delete;

  int32_t Increment() { return value_.fetch_add(1) + 1; }                // the new value
  int32_t Decrement() { return value_.fetch_sub(1) - 1; }                // the new value
  int32_t Add(int32_t amount) { return value_.fetch_add(amount); }       // the old value
  int32_t Subtract(int32_t amount) { return value_.fetch_sub(amount); }  // the old value
  // Stores newValue if the value equals expected; true when it did.
  bool CompareExchange(int32_t newValue, int32_t expected) {
    return value_.compare_exchange_strong(expected, newValue);
  }
  int32_t Value() const { return value_.load(); }

 private:
  std::atomic<int32_t> value_;
};

}  // namespace sonavel

#endif  // SONAVEL_SYSTEM_ATOMIC32_H_
