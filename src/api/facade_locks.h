// The locks that keep the exported objects consistent when several threads call them, and the
// guard against a forked child using its parent's captures.
//
// A SonavelInterface has no room for a lock of its own (its layout is part of the exported
// interface), so each object's fields are guarded by one of a fixed set of locks, picked by
// the object's address. They are held only while the fields are read or changed, never across
// a call into the capture, so two objects sharing one cannot wait for each other.
#ifndef SONAVEL_API_FACADE_LOCKS_H_
#define SONAVEL_API_FACADE_LOCKS_H_

#include <cstdint>
#include <mutex>

namespace sonavel {
namespace api {

// The lock guarding the fields of the object at this address.
std::mutex& ObjectLock(const void* object);

// Holds the locks of two objects (one lock when both map to it), always in the same order.
class TwoObjectLock {
 public:
  TwoObjectLock(const void* first, const void* second);
  ~TwoObjectLock();
  TwoObjectLock(const TwoObjectLock&) = delete;
  TwoObjectLock& operator=(const TwoObjectLock&) = delete;

 private:
  std::mutex* low_;
  std::mutex* high_;
};

// Grows by one in every process forked from this one. Installs the fork handlers at the first
// call: they hold every object lock across fork(), so that a child never inherits one locked.
uint32_t ForkGeneration();

}  // namespace api
}  // namespace sonavel

#endif  // SONAVEL_API_FACADE_LOCKS_H_
