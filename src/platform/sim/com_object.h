// Reference counting for the engine's Core Audio objects: every object is counted as live
// (testing::LiveCoreAudioObjects) until its last Release.
#ifndef SONAVEL_PLATFORM_SIM_COM_OBJECT_H_
#define SONAVEL_PLATFORM_SIM_COM_OBJECT_H_

#include "platform/core_audio/core_audio.h"

namespace sonavel::platform::sim {

template <class Interface>
class ComObject : public Interface, public RefCountedObject {
 public:
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
};

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_COM_OBJECT_H_
