#include "platform/wave/wave_volume.h"

#include <atomic>

namespace sonavel {
namespace platform {
namespace wave {
namespace {

constexpr UINT kDevicesWithVolume = 64;

std::atomic<DWORD>* Volumes() {
  static std::atomic<DWORD>* const volumes = [] {
    auto* table = new std::atomic<DWORD>[kDevicesWithVolume];
    for (UINT i = 0; i < kDevicesWithVolume; ++i) {
      table[i] = 0xFFFFFFFFu;
    }
    return table;
  }();
  return volumes;
}

}  // namespace

DWORD OutputVolume(UINT deviceId) {
  return deviceId < kDevicesWithVolume ? Volumes()[deviceId].load() : 0xFFFFFFFFu;
}

void SetOutputVolume(UINT deviceId, DWORD volume) {
  if (deviceId < kDevicesWithVolume) {
    Volumes()[deviceId] = volume;
  }
}

void OutputGains(UINT deviceId, uint32_t* left, uint32_t* right) {
  const DWORD volume = OutputVolume(deviceId);
  // 0xFFFF is full volume: map it to exactly 0x10000 so that full volume changes nothing.
  const auto gain = [](DWORD level) { return level >= 0xFFFF ? 0x10000u : level; };
  *left = gain(volume & 0xFFFF);
  *right = gain(volume >> 16);
}

}  // namespace wave
}  // namespace platform
}  // namespace sonavel
