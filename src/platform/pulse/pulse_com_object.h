// Reference counting for the backend's Core Audio objects: each is a live object
// (testing::LiveCoreAudioObjects) until its last Release.
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_COM_OBJECT_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_COM_OBJECT_H_

#include "platform/core_audio/core_audio.h"

namespace sonavel::platform::pulse {

template <class Interface>
class ComObject : public Interface, public RefCountedObject {
 public:
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
};

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_COM_OBJECT_H_
