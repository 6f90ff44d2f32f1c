// The exported facade. Every method catches whatever the layers below might throw and turns it
// into a result code, so that no exception reaches the host.
#include "sonavel/sonavel.h"

#include <utility>

#include "api/capture_context.h"

SonavelInterface::SonavelInterface() : context(nullptr), initialized(false), deviceSet(false) {}

SonavelInterface::~SonavelInterface() {
  UnInit();
}

SonavelInterface::SonavelInterface(const SonavelInterface& other)
    : context(other.context), initialized(other.initialized), deviceSet(other.deviceSet) {
  if (context != nullptr) {
    context->AddRef();
  }
}

SonavelInterface& SonavelInterface::operator=(const SonavelInterface& other) {
  if (this != &other) {
    // Referenced before our own is dropped, so that sharing one context already is safe.
    CaptureContext* const shared = other.context;
    if (shared != nullptr) {
      shared->AddRef();
    }
    UnInit();
    context = shared;
    initialized = other.initialized;
    deviceSet = other.deviceSet;
  }
  return *this;
}

long SonavelInterface::Init() {
  try {
    UnInit();
    context = new CaptureContext();
    initialized = true;
    return context->Init();
  } catch (...) {
    return kCaptureModuleCreateFailed;
  }
}

long SonavelInterface::UnInit() {
  try {
    if (context != nullptr) {
      CaptureContext* const dropped = context;
      context = nullptr;
      dropped->Release();
    }
  } catch (...) {
    // Nothing is left to release; the context is gone from this object either way.
  }
  initialized = false;
  deviceSet = false;
  return kCaptureOk;
}

long SonavelInterface::StartLoopback() {
  try {
    if (!initialized) {
      return kCaptureNotInitialized;
    }
    if (context == nullptr) {
      return kCaptureNoObject;
    }
    return context->StartLoopback();
  } catch (...) {
    return kCaptureStartStopFailed;
  }
}

long SonavelInterface::StopLoopback() {
  try {
    if (!initialized) {
      return kCaptureNotInitialized;
    }
    if (context == nullptr) {
      return kCaptureNoObject;
    }
    return context->StopLoopback();
  } catch (...) {
    return kCaptureStartStopFailed;
  }
}

long SonavelInterface::SetLoopbackDevice(int index) {
  try {
    if (!initialized) {
      return kCaptureNotInitialized;
    }
    if (deviceSet) {
      return kCaptureDeviceAlreadySet;
    }
    if (context == nullptr) {
      return kCaptureNoObject;
    }
    // A copy of this object may have selected the shared capture's device already.
    if (context->DeviceSet()) {
      deviceSet = true;
      return kCaptureDeviceAlreadySet;
    }
    deviceSet = true;
    return context->SetLoopbackDevice(index);
  } catch (...) {
    return kCaptureSetDeviceFailed;
  }
}

long SonavelInterface::GetLoopbackDeviceNum(int& count) {
  try {
    if (!initialized) {
      return kCaptureNotInitialized;
    }
    if (context == nullptr) {
      return kCaptureNoObject;
    }
    count = 0;
    context->GetLoopbackDeviceNum(count);
    return kCaptureOk;
  } catch (...) {
    return kCaptureNoObject;
  }
}

long SonavelInterface::LoopbackDeviceName(int index, char* const name, char* const guid) {
  try {
    if (!initialized) {
      return kCaptureNotInitialized;
    }
    if (context == nullptr) {
      return kCaptureNoObject;
    }
    return context->LoopbackDeviceName(index, name, guid);
  } catch (...) {
    return kCaptureNoObject;
  }
}

long SonavelInterface::SetLoopBackChannels(int channels) {
  try {
    if (!initialized) {
      return kCaptureNotInitialized;
    }
    if (context == nullptr) {
      return kCaptureNoObject;
    }
    return context->SetLoopBackChannels(channels);
  } catch (...) {
    return kCaptureNoObject;
  }
}

long SonavelInterface::GetLoopBackChannels(int& channels) {
  try {
    if (!initialized) {
      return kCaptureNotInitialized;
    }
    if (context == nullptr) {
      return kCaptureNoObject;
    }
    return context->GetLoopBackChannels(channels);
  } catch (...) {
    return kCaptureNoObject;
  }
}

long SonavelInterface::SetLoopBackSampleRate(int rate) {
  try {
    if (!initialized) {
      return kCaptureNotInitialized;
    }
    if (context == nullptr) {
      return kCaptureNoObject;
    }
    return context->SetLoopBackSampleRate(rate);
  } catch (...) {
    return kCaptureNoObject;
  }
}

long SonavelInterface::GetLoopBackSampleRate(int& rate) {
  try {
    if (!initialized) {
      return kCaptureNotInitialized;
    }
    if (context == nullptr) {
      return kCaptureNoObject;
    }
    return context->GetLoopBackSampleRate(rate);
  } catch (...) {
    return kCaptureNoObject;
  }
}

long SonavelInterface::GetLoopBackSampleDepth(int& bits) {
  try {
    if (!initialized) {
      return kCaptureNotInitialized;
    }
    if (context == nullptr) {
      return kCaptureNoObject;
    }
    return context->GetLoopBackSampleDepth(bits);
  } catch (...) {
    return kCaptureNoObject;
  }
}

long SonavelInterface::RegisterDataCallBackFun(LoopbackDataCallback callback) {
  try {
    if (!initialized) {
      return kCaptureNotInitialized;
    }
    if (context == nullptr) {
      return kCaptureNoObject;
    }
    return context->RegisterDataCallBackFun(std::move(callback));
  } catch (...) {
    return kCaptureNoObject;
  }
}

long SonavelInterface::SetCaptureOptions(const CaptureOptions& options) {
  try {
    if (!initialized) {
      return kCaptureNotInitialized;
    }
    if (deviceSet) {
      return kCaptureDeviceAlreadySet;
    }
    if (context == nullptr) {
      return kCaptureNoObject;
    }
    return context->SetCaptureOptions(options);
  } catch (...) {
    return kCaptureNoObject;
  }
}
