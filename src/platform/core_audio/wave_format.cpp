/*
 * Translates between wave format records and AudioFormat. Parsing identifies the sample kind from
 * the tag or sub-format, then checks layout, ranges and derived sizes, and gives a result only if
 * all agree. Building goes the other way, computing the sizes with the same blockAlign and the
 * sub-format with the same SubFormatGuid that parsing uses.
 */
#include "platform/core_audio/wave_format.h"

#include <cstring>

namespace sonavel {
namespace platform {
namespace {

// The bytes an extensible record adds to WAVEFORMATEX: 2 for the valid bits, 4 for the channel
// mask and 16 for the sub-format GUID.
constexpr uint16_t kExtensibleSize = 22;

// The accepted sizes are whole bytes, which keeps the division by 8 in blockAlign exact.
bool KnownLayout(SampleKind kind, uint16_t containerBits) {
  if (kind == SampleKind::kFloat) {
    return containerBits == 32 || containerBits == 64;
  }
  return containerBits == 8 || containerBits == 16 || containerBits == 24 || containerBits == 32;
}

}  // namespace

GUID SubFormatGuid(uint16_t formatTag) {
  // {0000000N-0000-0010-8000-00AA00389B71}
  return GUID{formatTag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

bool SameGuid(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

AudioFormat Pcm16Format(uint32_t sampleRate, uint16_t channels) {
  return AudioFormat{SampleKind::kPcm, 16, 16, sampleRate, channels, 0};
}

AudioFormat Float32Format(uint32_t sampleRate, uint16_t channels) {
  return AudioFormat{SampleKind::kFloat, 32, 32, sampleRate, channels, 0};
}

uint32_t DefaultChannelMask(uint16_t channels) {
  if (channels == 1) {
    return 0x4;  // front centre
  }
  // Sets the lowest bits, one per channel: 2 channels give 0x3, 6 give 0x3F. The case of 32 and
  // more is separate because shifting a 32-bit value by 32 is undefined.
  return channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
}

std::optional<AudioFormat> ParseWaveFormat(const WAVEFORMATEX& record) {
  AudioFormat format;
  format.containerBits = record.wBitsPerSample;
  format.validBits = record.wBitsPerSample;
  switch (record.wFormatTag) {
    case WAVE_FORMAT_PCM:
      format.kind = SampleKind::kPcm;
      break;
    case WAVE_FORMAT_IEEE_FLOAT:
      format.kind = SampleKind::kFloat;
      break;
    case WAVE_FORMAT_EXTENSIBLE: {
      // Must come before the cast: a smaller cbSize means the sub-format may lie beyond the end of
      // the caller's record.
      if (record.cbSize < kExtensibleSize) {
        return std::nullopt;
      }
      const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(record);
      if (SameGuid(extensible.SubFormat, SubFormatGuid(WAVE_FORMAT_PCM))) {
        format.kind = SampleKind::kPcm;
      } else if (SameGuid(extensible.SubFormat, SubFormatGuid(WAVE_FORMAT_IEEE_FLOAT))) {
        format.kind = SampleKind::kFloat;
      } else {
        return std::nullopt;
      }
      format.validBits = extensible.Samples.wValidBitsPerSample;
      format.channelMask = extensible.dwChannelMask;
      // 24 valid bits in a 32-bit container pass; 0, or 24 in a 16-bit container, do not.
      if (format.validBits == 0 || format.validBits > format.containerBits) {
        return std::nullopt;
      }
      break;
    }
    default:
      return std::nullopt;
  }
  if (!KnownLayout(format.kind, format.containerBits) || record.nChannels == 0 ||
      record.nChannels > kMaximumChannels || record.nSamplesPerSec < kMinimumSampleRate ||
      record.nSamplesPerSec > kMaximumSampleRate) {
    return std::nullopt;
  }
  format.sampleRate = record.nSamplesPerSec;
  format.channels = record.nChannels;
  // The sizes must follow from the other fields: 48000 Hz, 2 channels and 16 bits need a block of
  // 4 bytes and 192000 bytes per second.
  if (record.nBlockAlign != format.blockAlign() ||
      record.nAvgBytesPerSec != static_cast<DWORD>(format.blockAlign()) * format.sampleRate) {
    return std::nullopt;
  }
  return format;
}

WAVEFORMATEX* NewWaveFormat(const AudioFormat& format) {
  const bool plain = format.IsPcm16();
  const size_t size = plain ? sizeof(WAVEFORMATEX) : sizeof(WAVEFORMATEXTENSIBLE);
  auto* record = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(size));
  if (record == nullptr) {
    return nullptr;
  }
  // Also leaves cbSize at 0, which is right for the plain record. That record has no place for a
  // channel mask, so a mask set on a 16-bit PCM format is dropped.
  std::memset(record, 0, size);
  record->nChannels = format.channels;
  record->nSamplesPerSec = format.sampleRate;
  record->wBitsPerSample = format.containerBits;
  record->nBlockAlign = format.blockAlign();
  record->nAvgBytesPerSec = static_cast<DWORD>(format.blockAlign()) * format.sampleRate;
  if (plain) {
    record->wFormatTag = WAVE_FORMAT_PCM;
    return record;
  }
  record->wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  record->cbSize = kExtensibleSize;
  auto* extensible = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(record);
  extensible->Samples.wValidBitsPerSample = format.validBits;
  extensible->dwChannelMask =
      format.channelMask != 0 ? format.channelMask : DefaultChannelMask(format.channels);
  extensible->SubFormat =
      SubFormatGuid(format.kind == SampleKind::kFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
  return record;
}

}  // namespace platform
}  // namespace sonavel
