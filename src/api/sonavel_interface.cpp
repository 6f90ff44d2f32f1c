// The exported facade. Every method catches whatever the layers below might throw and turns it
// into a result code, so that no exception reaches the host.
//
// Several threads may call one object: its fields are read and changed under its object lock
// (held briefly, never across a call into the capture), and each call pins the context it found
// for its duration, so that a concurrent UnInit cannot free it underneath. The context
// serialises the calls themselves.
#include "sonavel/sonavel.h"

#include <mutex>
#include <utility>

#include "api/capture_context.h"
#include "api/facade_locks.h"

using sonavel::api::ObjectLock;

// Reaches the facade's private fields for the helpers below.
struct SonavelInterfaceAccess {
  // Runs work on the object's context, pinned, after the facade's guards.
  template <typename Work>
  static long Call(const SonavelInterface& self, Work work) {
    CaptureContext* context = nullptr;
    {
      std::lock_guard<std::mutex> lock(ObjectLock(&self));
      if (!self.initialized) {
        return kCaptureNotInitialized;
      }
      if (self.context == nullptr) {
        return kCaptureNoObject;
      }
      if (!self.context->OwnedByThisProcess()) {
        return kCaptureForkedProcess;
      }
      context = self.context;
      context->Pin();
    }
    struct Unpin {
      CaptureContext* context;
      ~Unpin() { context->Unpin(); }
    } unpin{context};
    return work(*context);
  }

  // Selects the capture's device once per Init (select runs on the pinned context), after the
  // facade's guards.
  template <typename Selection>
  static long Select(SonavelInterface& self, Selection select) {
    CaptureContext* pinned = nullptr;
    {
      std::lock_guard<std::mutex> lock(ObjectLock(&self));
      if (!self.initialized) {
        return kCaptureNotInitialized;
      }
      if (self.deviceSet) {
        return kCaptureDeviceAlreadySet;
      }
      if (self.context == nullptr) {
        return kCaptureNoObject;
      }
      if (!self.context->OwnedByThisProcess()) {
        return kCaptureForkedProcess;
      }
      // Set before the context is called; it stays set when the call fails. A copy of this
      // object may have selected the shared capture's device already.
      self.deviceSet = true;
      if (self.context->DeviceSet()) {
        return kCaptureDeviceAlreadySet;
      }
      pinned = self.context;
      pinned->Pin();
    }
    const long result = select(*pinned);
    pinned->Unpin();
    return result;
  }

  // Takes the object's context and clears its fields; the caller drops what it got. Refused
  // (kCaptureCalledFromCallback, fields untouched) when that would close the capture from inside
  // its own callback. A forked child's context belongs to its parent: it is forgotten, never
  // touched.
  static long Detach(SonavelInterface& self, CaptureContext** detached) {
    *detached = nullptr;
    std::lock_guard<std::mutex> lock(ObjectLock(&self));
    CaptureContext* const context = self.context;
    if (context != nullptr && context->OwnedByThisProcess()) {
      if (context->CallingFromCallback()) {
        if (!context->DropShareUnlessLast()) {
          return kCaptureCalledFromCallback;
        }
      } else {
        *detached = context;
      }
    }
    self.context = nullptr;
    self.initialized = false;
    self.deviceSet = false;
    return kCaptureOk;
  }
};

SonavelInterface::SonavelInterface() : context(nullptr), initialized(false), deviceSet(false) {}

SonavelInterface::~SonavelInterface() {
  try {
    CaptureContext* detached = nullptr;
    if (SonavelInterfaceAccess::Detach(*this, &detached) == kCaptureCalledFromCallback) {
      // Destroyed inside its own callback, holding the last share: the capture cannot be closed
      // from its own thread. Delivery stops and the capture ends; its resources stay behind.
      context->AbandonFromCallback();
      return;
    }
    if (detached != nullptr) {
      detached->DropShare();
    }
  } catch (...) {
    // A destructor must not throw.
  }
}

SonavelInterface::SonavelInterface(const SonavelInterface& other)
    : context(nullptr), initialized(false), deviceSet(false) {
  std::lock_guard<std::mutex> lock(ObjectLock(&other));
  context = other.context;
  initialized = other.initialized;
  deviceSet = other.deviceSet;
  if (context != nullptr) {
    context->AddShare();
  }
}

SonavelInterface& SonavelInterface::operator=(const SonavelInterface& other) {
  if (this == &other) {
    return *this;
  }
  try {
    CaptureContext* replaced = nullptr;
    bool refused = false;
    {
      sonavel::api::TwoObjectLock locks(this, &other);
      CaptureContext* const shared = other.context;
      if (shared == context) {
        // Already sharing (or both empty): only the flags follow.
        initialized = other.initialized;
        deviceSet = other.deviceSet;
        return *this;
      }
      if (context != nullptr && context->OwnedByThisProcess()) {
        if (context->CallingFromCallback()) {
          refused = !context->DropShareUnlessLast();
        } else {
          replaced = context;
        }
      }
      if (refused) {
        replaced = context;  // abandoned below
      }
      if (shared != nullptr) {
        shared->AddShare();
      }
      context = shared;
      initialized = other.initialized;
      deviceSet = other.deviceSet;
    }
    if (refused) {
      replaced->AbandonFromCallback();
    } else if (replaced != nullptr) {
      replaced->DropShare();
    }
  } catch (...) {
    // Nothing here throws; the object keeps whatever it has.
  }
  return *this;
}

long SonavelInterface::Init() {
  try {
    CaptureContext* detached = nullptr;
    {
      std::lock_guard<std::mutex> lock(ObjectLock(this));
      if (context != nullptr && !context->OwnedByThisProcess()) {
        return kCaptureForkedProcess;
      }
      if (context != nullptr && context->CallingFromCallback()) {
        return kCaptureCalledFromCallback;
      }
    }
    if (SonavelInterfaceAccess::Detach(*this, &detached) != kCaptureOk) {
      return kCaptureCalledFromCallback;
    }
    if (detached != nullptr) {
      detached->DropShare();
    }
    // Installed before it is initialised: from here on the object counts as initialised
    // whatever the context's Init returns (calls meanwhile find it not ready yet).
    CaptureContext* const fresh = new CaptureContext();
    fresh->Pin();
    struct Unpin {
      CaptureContext* context;
      ~Unpin() { context->Unpin(); }
    } unpin{fresh};
    CaptureContext* replaced = nullptr;
    {
      // Another thread's Init may have installed its context meanwhile: the later one wins.
      std::lock_guard<std::mutex> lock(ObjectLock(this));
      replaced = context != nullptr && context->OwnedByThisProcess() ? context : nullptr;
      context = fresh;
      initialized = true;
      deviceSet = false;
    }
    if (replaced != nullptr) {
      replaced->DropShare();
    }
    return fresh->Init();
  } catch (...) {
    return kCaptureModuleCreateFailed;
  }
}

long SonavelInterface::UnInit() {
  try {
    CaptureContext* detached = nullptr;
    const long result = SonavelInterfaceAccess::Detach(*this, &detached);
    if (detached != nullptr) {
      detached->DropShare();
    }
    return result;
  } catch (...) {
    // Nothing is left to release; the context is gone from this object either way.
    return kCaptureOk;
  }
}

long SonavelInterface::StartLoopback() {
  try {
    return SonavelInterfaceAccess::Call(*this, [](CaptureContext& c) { return c.StartLoopback(); });
  } catch (...) {
    return kCaptureStartStopFailed;
  }
}

long SonavelInterface::StopLoopback() {
  try {
    return SonavelInterfaceAccess::Call(*this, [](CaptureContext& c) { return c.StopLoopback(); });
  } catch (...) {
    return kCaptureStartStopFailed;
  }
}

long SonavelInterface::SetLoopbackDevice(int index) {
  try {
    return SonavelInterfaceAccess::Select(
        *this, [index](CaptureContext& c) { return c.SetLoopbackDevice(index); });
  } catch (...) {
    return kCaptureSetDeviceFailed;
  }
}

long SonavelInterface::SetLoopbackDefaultDevice() {
  try {
    return SonavelInterfaceAccess::Select(
        *this, [](CaptureContext& c) { return c.SetLoopbackDefaultDevice(); });
  } catch (...) {
    return kCaptureSetDeviceFailed;
  }
}

long SonavelInterface::GetLoopbackDeviceNum(int& count) {
  try {
    return SonavelInterfaceAccess::Call(*this, [&count](CaptureContext& c) {
      count = 0;
      c.GetLoopbackDeviceNum(count);
      return static_cast<long>(kCaptureOk);
    });
  } catch (...) {
    return kCaptureNoObject;
  }
}

long SonavelInterface::GetDefaultLoopbackDevice(int& index) {
  try {
    index = -1;
    return SonavelInterfaceAccess::Call(
        *this, [&index](CaptureContext& c) { return c.GetDefaultLoopbackDevice(index); });
  } catch (...) {
    index = -1;
    return kCaptureNoObject;
  }
}

long SonavelInterface::LoopbackDeviceName(int index, char* const name, char* const guid) {
  try {
    return SonavelInterfaceAccess::Call(
        *this, [&](CaptureContext& c) { return c.LoopbackDeviceName(index, name, guid); });
  } catch (...) {
    return kCaptureNoObject;
  }
}

long SonavelInterface::SetLoopBackChannels(int channels) {
  try {
    return SonavelInterfaceAccess::Call(
        *this, [channels](CaptureContext& c) { return c.SetLoopBackChannels(channels); });
  } catch (...) {
    return kCaptureNoObject;
  }
}

long SonavelInterface::GetLoopBackChannels(int& channels) {
  try {
    return SonavelInterfaceAccess::Call(
        *this, [&channels](CaptureContext& c) { return c.GetLoopBackChannels(channels); });
  } catch (...) {
    return kCaptureNoObject;
  }
}

long SonavelInterface::SetLoopBackSampleRate(int rate) {
  try {
    return SonavelInterfaceAccess::Call(
        *this, [rate](CaptureContext& c) { return c.SetLoopBackSampleRate(rate); });
  } catch (...) {
    return kCaptureNoObject;
  }
}

long SonavelInterface::GetLoopBackSampleRate(int& rate) {
  try {
    return SonavelInterfaceAccess::Call(
        *this, [&rate](CaptureContext& c) { return c.GetLoopBackSampleRate(rate); });
  } catch (...) {
    return kCaptureNoObject;
  }
}

long SonavelInterface::GetLoopBackSampleDepth(int& bits) {
  try {
    return SonavelInterfaceAccess::Call(
        *this, [&bits](CaptureContext& c) { return c.GetLoopBackSampleDepth(bits); });
  } catch (...) {
    return kCaptureNoObject;
  }
}

long SonavelInterface::RegisterDataCallBackFun(LoopbackDataCallback callback) {
  try {
    return SonavelInterfaceAccess::Call(*this, [&callback](CaptureContext& c) {
      return c.RegisterDataCallBackFun(std::move(callback));
    });
  } catch (...) {
    return kCaptureNoObject;
  }
}

long SonavelInterface::GetLoopbackStatus(LoopbackStatus& status) {
  try {
    return SonavelInterfaceAccess::Call(
        *this, [&status](CaptureContext& c) { return c.GetLoopbackStatus(status); });
  } catch (...) {
    return kCaptureNoObject;
  }
}

long SonavelInterface::GetLoopbackCounters(LoopbackCounters& counters) {
  try {
    return SonavelInterfaceAccess::Call(
        *this, [&counters](CaptureContext& c) { return c.GetLoopbackCounters(counters); });
  } catch (...) {
    return kCaptureNoObject;
  }
}

long SonavelInterface::GetLoopbackClockStatus(LoopbackClockStatus& clock) {
  try {
    return SonavelInterfaceAccess::Call(
        *this, [&clock](CaptureContext& c) { return c.GetLoopbackClockStatus(clock); });
  } catch (...) {
    return kCaptureNoObject;
  }
}

long SonavelInterface::SetCaptureOptions(const CaptureOptions& options) {
  try {
    CaptureContext* pinned = nullptr;
    {
      std::lock_guard<std::mutex> lock(ObjectLock(this));
      if (!initialized) {
        return kCaptureNotInitialized;
      }
      if (deviceSet) {
        return kCaptureDeviceAlreadySet;
      }
      if (context == nullptr) {
        return kCaptureNoObject;
      }
      if (!context->OwnedByThisProcess()) {
        return kCaptureForkedProcess;
      }
      pinned = context;
      pinned->Pin();
    }
    struct Unpin {
      CaptureContext* context;
      ~Unpin() { context->Unpin(); }
    } unpin{pinned};
    return pinned->SetCaptureOptions(options);
  } catch (...) {
    return kCaptureNoObject;
  }
}
