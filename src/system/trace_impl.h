// The process-wide trace instance: builds each line on the caller's thread, queues it in
// preallocated slots and writes the queue from its own thread ("Trace") to a file and/or a
// callback.
#ifndef SONAVEL_SYSTEM_TRACE_IMPL_H_
#define SONAVEL_SYSTEM_TRACE_IMPL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "system/critical_section_wrapper.h"
#include "system/event_wrapper.h"
#include "system/file_wrapper.h"
#include "system/thread_wrapper.h"
#include "system/trace.h"

namespace sonavel {

class TraceImpl {
 public:
  static constexpr int kQueueEntries = 8000;
  static constexpr int kEntriesKeptWhenFull = 2000;
  static constexpr int kMaxLineSize = 382;  // a line and its terminator
  static constexpr uint32_t kRowsPerFile = 100000;
  static constexpr uint32_t kWriterWakeMs = 1000;

  // The writer of this platform, with its thread running.
  static TraceImpl* Create();
  virtual ~TraceImpl();
  TraceImpl(const TraceImpl&) = delete;
  TraceImpl& operator=(const TraceImpl&) = delete;

  // Builds the line and queues it; never waits for output.
  void AddMessage(TraceLevel level, TraceModule module, int32_t id, const char* message);

  int32_t SetTraceFile(const char* fileName, bool addFileCounter);
  int32_t TraceFileName(char fileName[FileWrapper::kMaxFileNameSize]);
  int32_t SetTraceCallback(TraceCallback* callback);

 protected:
  TraceImpl();
  void StartWriter();
  // Stops the writer thread and waits for it. Derived destructors call it first, since the
  // writer uses their overrides.
  void StopWriter();

  // The 22-character time field of a line of the given level.
  virtual size_t AddTime(char* out, size_t size, TraceLevel level) = 0;
  // The build stamp for the first header line.
  virtual const char* BuildInfo() const = 0;
  // Local date and time for the second header line (each at most 20 characters); also
  // restarts the time differences of the lines.
  virtual void AddDateTimeInfo(char date[21], char time[21]) = 0;

 private:
  static bool Run(void* self);
  bool Process();
  void WriteQueue();
  void WriteHeaders();
  bool OpenNextFile();
  bool HasOutput() const;
  void Append(uint32_t level, const char* text, uint16_t length);

  std::unique_ptr<CriticalSectionWrapper> mainLock_;  // file, callback, row count
  std::atomic<TraceCallback*> callback_{nullptr};
  uint32_t rowCount_ = 0;
  unsigned long fileNumber_ = 0;
  std::unique_ptr<FileWrapper> file_;
  std::unique_ptr<EventWrapper> event_;
  std::unique_ptr<ThreadWrapper> thread_;

  std::unique_ptr<CriticalSectionWrapper> queueLock_;
  std::unique_ptr<char[]> textBlock_;
  uint32_t levels_[2][kQueueEntries];
  uint16_t lengths_[2][kQueueEntries];
  char* texts_[2][kQueueEntries];
  uint16_t counts_[2];
  int receivingQueue_ = 0;
};

}  // namespace sonavel

#endif  // SONAVEL_SYSTEM_TRACE_IMPL_H_
