// The trace writer's clock and header texts: UTC time of day, the multimedia tick count for
// the time between lines, the build stamp and the local date and time.
#ifndef SONAVEL_SYSTEM_TRACE_WINDOWS_H_
#define SONAVEL_SYSTEM_TRACE_WINDOWS_H_

#include <atomic>
#include <cstdint>

#include "system/trace_impl.h"

namespace sonavel {

class TraceWindows : public TraceImpl {
 public:
  TraceWindows();
  ~TraceWindows() override;

 protected:
  size_t AddTime(char* out, size_t size, TraceLevel level) override;
  const char* BuildInfo() const override;
  void AddDateTimeInfo(char date[21], char time[21]) override;

 private:
  // Callers on any thread build lines at once; the previous tick counts are shared.
  std::atomic<uint32_t> previousApiTickCount_{0};  // level 16 lines
  std::atomic<uint32_t> previousTickCount_{0};     // all other lines
};

}  // namespace sonavel

#endif  // SONAVEL_SYSTEM_TRACE_WINDOWS_H_
