/*
 * Only construction and destruction have bodies here; each writes one memory-level trace line
 * tagged with the device's id, so lifetimes can be matched.
 */
#include "audio_device/audio_device_dummy.h"

#include "system/trace.h"

namespace sonavel {

AudioDeviceDummy::AudioDeviceDummy(int32_t id) : _id(id) {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "%s created",
               "sonavel::AudioDeviceDummy::AudioDeviceDummy");
}

AudioDeviceDummy::~AudioDeviceDummy() {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "%s destroyed",
               "sonavel::AudioDeviceDummy::~AudioDeviceDummy");
}

}  // namespace sonavel
