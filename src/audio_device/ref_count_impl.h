// Adds the interlocked reference count to a class implementing AddRef and Release.
#ifndef SONAVEL_AUDIO_DEVICE_REF_COUNT_IMPL_H_
#define SONAVEL_AUDIO_DEVICE_REF_COUNT_IMPL_H_

#include <cstdint>
#include <utility>

#include "system/atomic32.h"

namespace sonavel {

template <class T>
class RefCountImpl : public T {
 public:
  template <typename... Args>
  explicit RefCountImpl(Args&&... args) : T(std::forward<Args>(args)...) {}

  int32_t AddRef() override { return _refCount.Increment(); }

  // The release that brings the count to 0 destroys the object.
  int32_t Release() override {
    const int32_t count = _refCount.Decrement();
    if (count == 0) {
      delete this;
    }
    return count;
  }

 private:
  Atomic32 _refCount{0};
};

}  // namespace sonavel

#endif  // SONAVEL_AUDIO_DEVICE_REF_COUNT_IMPL_H_
