// The polling and reference-counting base of the library's modules.
#ifndef SONAVEL_AUDIO_DEVICE_MODULE_H_
#define SONAVEL_AUDIO_DEVICE_MODULE_H_

#include <cstdint>

namespace sonavel {

class Module {
 public:
  virtual int32_t SetModuleId(int32_t id) = 0;
  // Milliseconds until Process should be called again (negative when overdue).
  virtual int32_t MillisecondsUntilProcess() = 0;
  // Periodic work, run by the host; 0.
  virtual int32_t Process() = 0;

 protected:
  virtual ~Module() = default;
};

class RefCountedModule : public Module {
 public:
  // Both return the new count; the last Release destroys the module.
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

 protected:
  ~RefCountedModule() override = default;
};

}  // namespace sonavel

#endif  // SONAVEL_AUDIO_DEVICE_MODULE_H_
