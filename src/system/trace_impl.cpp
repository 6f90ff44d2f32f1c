/*
 * Builds trace lines on the calling threads and writes them out on one writer thread. AddMessage
 * formats a line, Append copies it into the receiving one of two queues, and the event wakes the
 * writer. Process then has WriteQueue swap the queues and pass the filled one to the callback and
 * the file. queueLock_ guards the receiving queue, mainLock_ the file with its row and file
 * counters. The writer runs only after StartWriter, and the destructor stops it before closing the
 * file.
 */
#include "system/trace_impl.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/kernel/kernel.h"
#include "system/sleep.h"

namespace sonavel {
namespace {

constexpr size_t kTextSlotSize = kTraceMaxMessageSize;
// Two queues of kQueueEntries slots each, in one allocation.
constexpr size_t kTextBlockSize = 2 * TraceImpl::kQueueEntries * kTextSlotSize;  // 6,144,000
constexpr char kMissingMessages[] = "WARNING MISSING TRACE MESSAGES\n";

// snprintf that reports what it really wrote.
size_t Print(char* out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
size_t Print(char* out, size_t size, const char* format, ...) {
  if (size == 0) {
    return 0;
  }
  va_list args;
  va_start(args, format);
  const int written = vsnprintf(out, size, format, args);
  va_end(args);
  if (written < 0) {
    out[0] = '\0';
    return 0;
  }
  // vsnprintf returns the length it wanted: 12 characters into a size of 10 give 12, but 9 were
  // stored, so 9 is returned. The result stays below size, which lets AddMessage subtract it from
  // the room left without wrapping round.
  return static_cast<size_t>(written) < size ? static_cast<size_t>(written) : size - 1;
}

// The level must match one value exactly; a combination of bits gets the empty tag. The other tags
// are 12 characters wide, so the columns line up.
const char* LevelTag(TraceLevel level) {
  switch (level) {
    case kTraceStateInfo:
      return "STATEINFO ; ";
    case kTraceWarning:
      return "WARNING   ; ";
    case kTraceError:
      return "ERROR     ; ";
    case kTraceCritical:
      return "CRITICAL  ; ";
    case kTraceApiCall:
      return "APICALL   ; ";
    case kTraceModuleCall:
      return "MODULECALL; ";
    case kTraceMemory:
      return "MEMORY    ; ";
    case kTraceTimer:
      return "TIMER     ; ";
    case kTraceStream:
      return "STREAM    ; ";
    case kTraceDebug:
      return "DEBUG     ; ";
    case kTraceInfo:
      return "DEBUGINFO ; ";
    case kTraceTerseInfo:
      return "            ";
    default:
      return "";
  }
}

// The 13-character module tag, or null for module 0.
const char* ModuleTag(TraceModule module) {
  switch (module) {
    case kTraceUndefined:
      return nullptr;
    case kTraceVoice:
      return "       VOICE:";
    case kTraceVideo:
      return "       VIDEO:";
    case kTraceUtility:
      return "     UTILITY:";
    case kTraceRtpRtcp:
      return "    RTP/RTCP:";
    case kTraceTransport:
      return "   TRANSPORT:";
    case kTraceSrtp:
      return "        SRTP:";
    case kTraceAudioCoding:
      return "AUDIO CODING:";
    case kTraceAudioMixerServer:
      return " AUDIO MIX/S:";
    case kTraceAudioMixerClient:
      return " AUDIO MIX/C:";
    case kTraceFile:
      return "        FILE:";
    case kTraceAudioProcessing:
      return "  AUDIO PROC:";
    case kTraceVideoCoding:
      return "VIDEO CODING:";
    case kTraceVideoMixer:
      return "   VIDEO MIX:";
    case kTraceAudioDevice:
      return "AUDIO DEVICE:";
    case kTraceVideoRenderer:
      return "VIDEO RENDER:";
    case kTraceVideoCapture:
      return "VIDEO CAPTUR:";
    case kTraceVideoProcessing:
      return "  VIDEO PROC:";
  }
  // Empty rather than null, so that AddModuleAndId can tell an unknown module from module 0.
  return "";
}

// Writes a column 25 characters wide in each case: all blanks, or a 13-character tag, 11
// characters of id and a semicolon.
size_t AddModuleAndId(char* out, size_t size, TraceModule module, int32_t id) {
  const char* tag = ModuleTag(module);
  if (tag == nullptr) {
    return Print(out, size, "%25s", "");
  }
  char untagged[16];
  if (*tag == '\0') {
    // A module without a name keeps its number, in the same width.
    snprintf(untagged, sizeof(untagged), "  MODULE %3u:", static_cast<unsigned>(module) % 1000);
    tag = untagged;
  }
  // -1 is printed whole; split like other ids it would show as -1 and 65535.
  if (id == -1) {
    return Print(out, size, "%s%11ld;", tag, static_cast<long>(id));
  }
  // The upper and lower 16 bits are shown apart: id 131077 prints as 2 and 5.
  return Print(out, size, "%s%5ld %5ld;", tag, static_cast<long>(id >> 16),
               static_cast<long>(id & 0xffff));
}

// The counter name of fileName: "trace.txt" becomes "trace_<number>.txt"; with
// replaceCounter the name already carries one ("trace_1.txt" becomes "trace_2.txt"). Only a
// dot in the last path component starts the extension.
bool CounterFileName(const char* fileName, unsigned long number, bool replaceCounter,
                     char out[FileWrapper::kMaxFileNameSize]) {
  const size_t length = strnlen(fileName, FileWrapper::kMaxFileNameSize);
  if (length >= FileWrapper::kMaxFileNameSize) {
    return false;
  }
  // Looking for the dot only after the last slash keeps "logs.d/trace" from being split in its
  // directory; it becomes "logs.d/trace_1".
  const char* base = strrchr(fileName, '/');
  base = base == nullptr ? fileName : base + 1;
  const char* dot = strrchr(base, '.');
  size_t stemLength = dot == nullptr ? length : static_cast<size_t>(dot - fileName);
  const char* extension = dot == nullptr ? "" : dot;
  if (replaceCounter) {
    // Cuts the stem at its last underscore: in "trace_1.txt" the stem shrinks from 7 characters to
    // 5, leaving "trace". The scan stops at the base name, so an underscore in a directory is not
    // taken for a counter.
    for (size_t i = stemLength; i > static_cast<size_t>(base - fileName); --i) {
      if (fileName[i - 1] == '_') {
        stemLength = i - 1;
        break;
      }
    }
  }
  const int written = snprintf(out, FileWrapper::kMaxFileNameSize, "%.*s_%lu%s",
                               static_cast<int>(stemLength), fileName, number, extension);
  // A name that did not fit is refused rather than used cut short.
  return written > 0 && static_cast<size_t>(written) < FileWrapper::kMaxFileNameSize;
}

}  // namespace

// The writer thread is given this object here but does not run until StartWriter, so it can't see
// a half-built one.
TraceImpl::TraceImpl()
    : mainLock_(NewCriticalSection()),
      file_(NewFileWrapper()),
      event_(NewEvent()),
      thread_(NewThread(&TraceImpl::Run, this, kHighestPriority, "Trace")),
      queueLock_(NewCriticalSection()),
      textBlock_(new char[kTextBlockSize]()),
      levels_(),
      lengths_(),
      counts_() {
  for (int queue = 0; queue < 2; ++queue) {
    for (int entry = 0; entry < kQueueEntries; ++entry) {
      // Slots follow one another, queue 0 first; entry 0 of queue 1 starts at kQueueEntries *
      // kTextSlotSize.
      texts_[queue][entry] = &textBlock_[(queue * kQueueEntries + entry) * kTextSlotSize];
    }
  }
}

TraceImpl::~TraceImpl() {
  StopWriter();
  CriticalSectionScoped scope(mainLock_.get());
  file_->Flush();
  file_->CloseFile();
}

void TraceImpl::StartWriter() {
  unsigned int id = 0;
  thread_->Start(id);
}

void TraceImpl::StopWriter() {
  if (!thread_) {
    return;
  }
  // Wakes the writer and gives it a short while to take lines still queued before it is told to
  // stop.
  event_->Set();
  SleepMilliseconds(10);
  thread_->RequestStop();
  // A second wake, so that a writer waiting in Process returns and sees the stop request without
  // sitting out kWriterWakeMs.
  event_->Set();
  thread_->Stop();
  // A writer still inside a slow callback is waited for here: it uses this object.
  thread_.reset();
}

void TraceImpl::AddMessage(TraceLevel level, TraceModule module, int32_t id, const char* message) {
  uint32_t filter = 0;
  // TraceMessage has filtered already; this covers direct calls.
  GetTraceLevelFilter(filter);
  if ((level & filter) == 0) {
    return;
  }
  char line[kTraceMaxMessageSize];
  constexpr size_t kRoom = kMaxLineSize;  // line and terminator
  size_t length = Print(line, kRoom, "%s", LevelTag(level));
  length += AddTime(line + length, kRoom - length, level);
  length += AddModuleAndId(line + length, kRoom - length, module, id);
  length += Print(line + length, kRoom - length, "%10u; ",
                  static_cast<unsigned>(platform::GetCurrentThreadId()));
  if (message != nullptr) {
    const size_t messageLength = strnlen(message, kRoom - 1 - length);
    memcpy(line + length, message, messageLength);
    length += messageLength;
  }
  line[length] = '\0';
  // The length counts the terminator, whose place WriteQueue later gives to the newline: "abc" is
  // queued with length 4 and written as "abc" and a newline.
  Append(level, line, static_cast<uint16_t>(length + 1));
  event_->Set();
}

bool TraceImpl::HasOutput() const {
  return callback_.load() != nullptr || file_->IsOpen();
}

// Copies the text into a slot of the receiving queue, so the caller's buffer may be reused at
// once. The length must not exceed kTextSlotSize.
void TraceImpl::Append(uint32_t level, const char* text, uint16_t length) {
  CriticalSectionScoped scope(queueLock_.get());
  const int queue = receivingQueue_;
  if (counts_[queue] >= kQueueEntries) {
    if (HasOutput()) {
      return;  // the writer is behind; this line is lost
    }
    // Nobody reads the queue: keep the newest entries.
    const int from = kQueueEntries - kEntriesKeptWhenFull;
    // With 10 slots and 3 kept, entries 7, 8 and 9 move to 0, 1 and 2. Going upwards reads each
    // source before it can be overwritten.
    for (int entry = 0; entry < kEntriesKeptWhenFull; ++entry) {
      levels_[queue][entry] = levels_[queue][from + entry];
      lengths_[queue][entry] = lengths_[queue][from + entry];
      memcpy(texts_[queue][entry], texts_[queue][from + entry], lengths_[queue][entry]);
    }
    counts_[queue] = kEntriesKeptWhenFull;
  }
  int entry = counts_[queue];
  levels_[queue][entry] = level;
  lengths_[queue][entry] = length;
  memcpy(texts_[queue][entry], text, length);
  ++counts_[queue];

  // The last slot is reserved for the warning. With 10 slots, the ninth line brings the count to
  // 9, the warning takes slot 9, and the queue is then full.
  if (counts_[queue] == kQueueEntries - 1) {
    entry = counts_[queue];
    levels_[queue][entry] = kTraceWarning;
    // Leaves out the terminator because the text ends in its own newline, which is the character
    // WriteQueue sets again.
    lengths_[queue][entry] = sizeof(kMissingMessages) - 1;
    memcpy(texts_[queue][entry], kMissingMessages, sizeof(kMissingMessages) - 1);
    ++counts_[queue];
  }
}

bool TraceImpl::Run(void* self) {
  return static_cast<TraceImpl*>(self)->Process();
}

// Returns true on every path, so the thread's loop ends only through a stop request. A wait that
// times out is used to flush the file.
bool TraceImpl::Process() {
  switch (event_->Wait(kWriterWakeMs)) {
    case WaitSignaled:
      break;
    case WaitTimeout: {
      CriticalSectionScoped scope(mainLock_.get());
      file_->Flush();
      return true;
    }
    case WaitError:
      return true;
  }
  {
    CriticalSectionScoped scope(mainLock_.get());
    // Without an output the queue is left alone, so lines traced before a file or callback is set
    // can still be written later.
    if (!HasOutput()) {
      return true;
    }
  }
  WriteQueue();
  return true;
}

void TraceImpl::WriteQueue() {
  int queue;
  uint16_t count;
  {
    CriticalSectionScoped scope(queueLock_.get());
    queue = receivingQueue_;
    count = counts_[queue];
    // Emptied before the swap, so that this queue starts at zero when it next receives. After the
    // swap Append fills the other one, and the writer can read this one without queueLock_ until
    // its next swap.
    counts_[queue] = 0;
    receivingQueue_ = 1 - queue;
  }
  if (count == 0) {
    return;
  }

  // Held for the whole batch, so the file and callback setters wait for it to finish, while
  // Append, which doesn't take this lock, can go on queueing.
  CriticalSectionScoped scope(mainLock_.get());
  for (int entry = 0; entry < count; ++entry) {
    const uint32_t level = levels_[queue][entry];
    const uint16_t length = lengths_[queue][entry];
    char* text = texts_[queue][entry];
    TraceCallback* callback = callback_.load();
    if (callback != nullptr) {
      callback->OnTraceLine(static_cast<TraceLevel>(level), text, length);
    }
    if (!file_->IsOpen()) {
      continue;
    }
    // Tested before a line is written. With a limit of 100, three header rows and 98 lines make
    // 101, and the next line starts the file over or moves to the next numbered one.
    if (rowCount_ > kRowsPerFile) {
      rowCount_ = 0;
      file_->Flush();
      if (fileNumber_ != 0) {
        if (!OpenNextFile()) {
          return;  // the rest of this batch is lost
        }
      } else {
        file_->Rewind();
      }
    }
    if (rowCount_ == 0) {
      WriteHeaders();
    }
    // Replaces the terminator, after the callback has been given the text.
    text[length - 1] = '\n';
    file_->Write(text, length);
    ++rowCount_;
  }
}

// Closes the current file and opens the one with the next number, e.g. "trace_2.txt" after
// "trace_1.txt". On failure the old file is closed all the same.
bool TraceImpl::OpenNextFile() {
  char current[FileWrapper::kMaxFileNameSize];
  char next[FileWrapper::kMaxFileNameSize];
  const bool haveName = file_->FileName(current, sizeof(current)) == 0;
  file_->CloseFile();
  ++fileNumber_;
  return haveName && CounterFileName(current, fileNumber_, true, next) &&
         file_->OpenFile(next, false, false, true) == 0;
}

void TraceImpl::WriteHeaders() {
  file_->WriteText("Build info: %s\n", BuildInfo());
  rowCount_ += 1;
  char date[21] = {};
  char time[21] = {};
  AddDateTimeInfo(date, time);
  file_->WriteText("Local Date: %s Local Time: %s\n\n", date, time);
  // The format ends in two newlines, hence two rows. The total of 3 also keeps WriteQueue from
  // repeating the headers at the next line.
  rowCount_ += 2;
}

// The current file is closed before the new name is checked, so a result of -1 leaves no trace
// file open. A null name just closes it.
int32_t TraceImpl::SetTraceFile(const char* fileName, bool addFileCounter) {
  CriticalSectionScoped scope(mainLock_.get());
  file_->Flush();
  file_->CloseFile();
  if (fileName == nullptr) {
    rowCount_ = 0;
    return 0;
  }
  char name[FileWrapper::kMaxFileNameSize];
  if (addFileCounter) {
    // A number other than 0 also tells WriteQueue to go on to numbered files; 0 makes it rewind
    // the same file.
    fileNumber_ = 1;
    if (!CounterFileName(fileName, fileNumber_, false, name)) {
      return -1;
    }
  } else {
    fileNumber_ = 0;
    // Makes sure that the strcpy below fits, terminator included.
    if (strnlen(fileName, sizeof(name)) >= sizeof(name)) {
      return -1;
    }
    strcpy(name, fileName);
  }
  if (file_->OpenFile(name, false, false, true) != 0) {
    return -1;
  }
  // Zero makes WriteQueue put the headers before the first line.
  rowCount_ = 0;
  return 0;
}

int32_t TraceImpl::TraceFileName(char fileName[FileWrapper::kMaxFileNameSize]) {
  CriticalSectionScoped scope(mainLock_.get());
  return file_->FileName(fileName, FileWrapper::kMaxFileNameSize);
}

int32_t TraceImpl::SetTraceCallback(TraceCallback* callback) {
  // Waits for a batch in progress, so once this returns to another thread the writer no longer
  // calls the previous callback.
  CriticalSectionScoped scope(mainLock_.get());
  callback_.store(callback);
  return 0;
}

}  // namespace sonavel
