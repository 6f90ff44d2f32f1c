// A host that knows only the public header: checks the documented result codes of a fresh
// object, of Init and of the calls that follow it. Exits with 0, or with the number of the
// first check that failed.
#include <sonavel/sonavel.h>

namespace {

// 0 stands for no failure, which works because Check raises the counter before using it: the first
// check is number 1.
int failedCheck = 0;
int checkNumber = 0;

// Only the first failure is kept: if checks 4 and 9 fail, failedCheck stays 4. Numbers follow the
// order of execution, so an inserted check shifts those after it. A fresh object takes 1 to 15 and
// main's two Init checks 16 and 17, so 18 is the first check of whichever branch main then takes.
void Check(bool passed) {
  ++checkNumber;
  if (!passed && failedCheck == 0) {
    failedCheck = checkNumber;
  }
}

// A result code added to the header must be added here too, or an Init that returns it fails the
// check in main.
bool IsDocumented(long result) {
  switch (result) {
    case kCaptureOk:
    case kCaptureNotInitialized:
    case kCaptureNoObject:
    case kCaptureDeviceAlreadySet:
    case kCaptureModuleCreateFailed:
    case kCaptureModuleAddRefFailed:
    case kCaptureModuleInitFailed:
    case kCaptureSetDeviceFailed:
    case kCaptureInitLoopbackFailed:
    case kCaptureInvalidArgument:
    case kCaptureStartStopFailed:
    case kCaptureCalledFromCallback:
    case kCaptureForkedProcess:
      return true;
    default:
      return false;
  }
}

void CheckFreshObject() {
  SonavelInterface capture;
  char name[128] = {};
  char guid[128] = {};
  int value = 0;
  Check(capture.StartLoopback() == kCaptureNotInitialized);
  Check(capture.StopLoopback() == kCaptureNotInitialized);
  Check(capture.SetLoopbackDevice(0) == kCaptureNotInitialized);
  Check(capture.GetLoopbackDeviceNum(value) == kCaptureNotInitialized);
  Check(capture.LoopbackDeviceName(0, name, guid) == kCaptureNotInitialized);
  // Starts at 5 so that the -1 expected next proves the refused call still wrote its output.
  value = 5;
  Check(capture.GetDefaultLoopbackDevice(value) == kCaptureNotInitialized && value == -1);
  Check(capture.SetLoopBackChannels(2) == kCaptureNotInitialized);
  Check(capture.GetLoopBackChannels(value) == kCaptureNotInitialized);
  Check(capture.SetLoopBackSampleRate(48000) == kCaptureNotInitialized);
  Check(capture.GetLoopBackSampleRate(value) == kCaptureNotInitialized);
  Check(capture.GetLoopBackSampleDepth(value) == kCaptureNotInitialized);
  Check(capture.RegisterDataCallBackFun(LoopbackDataCallback()) == kCaptureNotInitialized);
  LoopbackStatus status = {};
  LoopbackCounters counters = {};
  Check(capture.GetLoopbackStatus(status) == kCaptureNotInitialized);
  Check(capture.GetLoopbackCounters(counters) == kCaptureNotInitialized);
  Check(capture.UnInit() == kCaptureOk);
}

void CheckInitialised(SonavelInterface& capture) {
  int value = 0;
  Check(capture.GetLoopBackSampleDepth(value) == kCaptureOk && value == 16);
  Check(capture.GetLoopBackChannels(value) == kCaptureOk && value == 0);
  Check(capture.GetLoopBackSampleRate(value) == kCaptureOk && value == 0);
  // The refused values come before the accepted ones, while both settings still read 0.
  Check(capture.SetLoopBackSampleRate(100) == kCaptureInvalidArgument);
  Check(capture.SetLoopBackChannels(3) == kCaptureInvalidArgument);
  Check(capture.SetLoopBackSampleRate(16000) == kCaptureOk);
  Check(capture.SetLoopBackChannels(1) == kCaptureOk);
  Check(capture.GetLoopBackSampleRate(value) == kCaptureOk && value == 16000);
  // -2 lies below the accepted range, so an output left unwritten fails the check.
  value = -2;
  Check(capture.GetLoopbackDeviceNum(value) == kCaptureOk && value >= -1);
  // Null buffers must be accepted, and index 0 need not exist: the check above also passes with a
  // count of 0 or -1.
  Check(capture.LoopbackDeviceName(0, nullptr, nullptr) == kCaptureOk);
  value = -2;
  Check(capture.GetDefaultLoopbackDevice(value) == kCaptureOk && value >= -1);
  Check(capture.RegisterDataCallBackFun(LoopbackDataCallback()) == kCaptureOk);
  // Non-zero start values show that the call overwrites the fields.
  LoopbackStatus status = {-1, -1};
  Check(capture.GetLoopbackStatus(status) == kCaptureOk && status.state == kLoopbackIdle &&
        status.lastPlatformResult == 0);
  LoopbackCounters counters = {1, 1, 1};
  Check(capture.GetLoopbackCounters(counters) == kCaptureOk && counters.blocksDelivered == 0 &&
        counters.framesDroppedByDevice == 0 && counters.framesDroppedHostTooSlow == 0);
}

void CheckAfterFailedInit(SonavelInterface& capture) {
  int value = 5;
  // Unlike on a fresh object, the device count is answered here, with 0 devices.
  Check(capture.GetLoopbackDeviceNum(value) == kCaptureOk && value == 0);
  Check(capture.StartLoopback() == kCaptureNotInitialized);
  Check(capture.GetDefaultLoopbackDevice(value) == kCaptureNotInitialized && value == -1);
  Check(capture.GetLoopBackSampleDepth(value) == kCaptureNotInitialized);
  // The order of this pair matters: the first attempt is refused for want of Init, yet the second
  // must report the device as already set.
  Check(capture.SetLoopbackDevice(0) == kCaptureNotInitialized);
  Check(capture.SetLoopbackDevice(0) == kCaptureDeviceAlreadySet);
}

}  // namespace

int main() {
  CheckFreshObject();

  SonavelInterface capture;
  // Kept because the repeated Init below must give the same result, whether that was success or
  // failure.
  const long init = capture.Init();
  Check(IsDocumented(init));
  // Without an audio system the module cannot be created; with one, Init succeeds.
  Check(init == kCaptureOk || init == kCaptureModuleCreateFailed);
  if (init == kCaptureOk) {
    CheckInitialised(capture);
  } else {
    CheckAfterFailedInit(capture);
  }

  // Copies and assignments share the capture and release it once.
  {
    SonavelInterface copy(capture);
    SonavelInterface assigned;
    assigned = capture;
    SonavelInterface& same = assigned;
    // A self-assignment, made through the reference.
    assigned = same;
    int bits = 0;
    // Compares result codes only, so it holds after a failed Init too; both calls write the same
    // bits.
    Check(copy.GetLoopBackSampleDepth(bits) == capture.GetLoopBackSampleDepth(bits));
  }

  // Runs after the copies are destroyed and without an UnInit in between.
  Check(capture.Init() == init);
  Check(capture.UnInit() == kCaptureOk);
  int value = 0;
  // After UnInit the object answers like a fresh one again.
  Check(capture.GetLoopBackSampleDepth(value) == kCaptureNotInitialized);
  return failedCheck;
}
