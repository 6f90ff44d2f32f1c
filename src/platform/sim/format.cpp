#include "platform/sim/format.h"

#include <cstdlib>
#include <cstring>

namespace sonavel::platform::sim {
namespace {

constexpr uint32_t kMinimumRate = 1000;
constexpr uint32_t kMaximumRate = 384000;
constexpr uint16_t kMaximumChannels = 18;
constexpr uint16_t kExtensibleSize = 22;

// Sub-format GUIDs of the extensible record: {0000000N-0000-0010-8000-00AA00389B71}.
constexpr GUID SubFormat(uint32_t tag) {
  return GUID{tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

bool SameGuid(const GUID& a, const GUID& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}

uint32_t ChannelMask(uint16_t channels) {
  if (channels == 1) {
    return 0x4;  // front centre
  }
  return channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
}

std::optional<SampleType> TypeOf(uint16_t tag, uint16_t bits) {
  if (tag == WAVE_FORMAT_PCM) {
    if (bits == 16) {
      return SampleType::kInt16;
    }
    if (bits == 8 || bits == 24 || bits == 32) {
      return SampleType::kOtherPcm;
    }
  } else if (tag == WAVE_FORMAT_IEEE_FLOAT) {
    if (bits == 32) {
      return SampleType::kFloat32;
    }
    if (bits == 64) {
      return SampleType::kOtherFloat;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<StreamFormat> ParseFormat(const WAVEFORMATEX& format) {
  uint16_t tag = format.wFormatTag;
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    if (format.cbSize < kExtensibleSize) {
      return std::nullopt;
    }
    const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
    const uint16_t validBits = extensible.wValidBitsPerSample;
    if (validBits == 0 || validBits > format.wBitsPerSample) {
      return std::nullopt;
    }
    if (SameGuid(extensible.SubFormat, SubFormat(WAVE_FORMAT_PCM))) {
      tag = WAVE_FORMAT_PCM;
    } else if (SameGuid(extensible.SubFormat, SubFormat(WAVE_FORMAT_IEEE_FLOAT))) {
      tag = WAVE_FORMAT_IEEE_FLOAT;
    } else {
      return std::nullopt;
    }
  }
  std::optional<SampleType> type = TypeOf(tag, format.wBitsPerSample);
  if (type == SampleType::kInt16 && format.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
      reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format).wValidBitsPerSample != 16) {
    // Fewer valid bits than the container holds: a format the engine would convert.
    type = SampleType::kOtherPcm;
  }
  if (!type || format.nChannels == 0 || format.nChannels > kMaximumChannels ||
      format.nSamplesPerSec < kMinimumRate || format.nSamplesPerSec > kMaximumRate) {
    return std::nullopt;
  }
  const uint32_t blockAlign = format.nChannels * (format.wBitsPerSample / 8u);
  if (format.nBlockAlign != blockAlign ||
      format.nAvgBytesPerSec != blockAlign * format.nSamplesPerSec) {
    return std::nullopt;
  }
  return StreamFormat{*type, format.wBitsPerSample, format.nSamplesPerSec, format.nChannels,
                      static_cast<uint16_t>(blockAlign)};
}

StreamFormat MixStreamFormat(const MixFormat& mix) {
  const bool isFloat = mix.sampleType == MixSampleType::kFloat32;
  const uint16_t bits = isFloat ? 32 : 16;
  return StreamFormat{isFloat ? SampleType::kFloat32 : SampleType::kInt16, bits, mix.sampleRate,
                      mix.channels, static_cast<uint16_t>(mix.channels * bits / 8)};
}

bool IsExactlySupported(const EndpointConfig& endpoint, const StreamFormat& format) {
  const StreamFormat mix = MixStreamFormat(endpoint.mixFormat);
  if (format.type == mix.type && format.sampleRate == mix.sampleRate &&
      format.channels == mix.channels) {
    return true;
  }
  if (format.type != SampleType::kInt16) {
    return false;
  }
  for (const PcmFormat& supported : endpoint.supportedFormats) {
    if (supported.sampleRate == format.sampleRate && supported.channels == format.channels) {
      return true;
    }
  }
  return false;
}

StreamFormat ClosestSupported(const EndpointConfig& endpoint, const StreamFormat& format) {
  if (endpoint.supportedFormats.empty()) {
    return MixStreamFormat(endpoint.mixFormat);
  }
  const PcmFormat* best = nullptr;
  long bestRateDistance = 0;
  int bestChannelDistance = 0;
  for (const PcmFormat& candidate : endpoint.supportedFormats) {
    const long rateDistance =
        std::labs(static_cast<long>(candidate.sampleRate) - static_cast<long>(format.sampleRate));
    const int channelDistance = std::abs(candidate.channels - format.channels);
    if (best == nullptr || rateDistance < bestRateDistance ||
        (rateDistance == bestRateDistance && channelDistance < bestChannelDistance)) {
      best = &candidate;
      bestRateDistance = rateDistance;
      bestChannelDistance = channelDistance;
    }
  }
  return StreamFormat{SampleType::kInt16, 16, best->sampleRate, best->channels,
                      static_cast<uint16_t>(best->channels * 2)};
}

WAVEFORMATEX* NewFormatRecord(const StreamFormat& format) {
  const bool plain = format.type == SampleType::kInt16;
  const size_t size = plain ? sizeof(WAVEFORMATEX) : sizeof(WAVEFORMATEXTENSIBLE);
  auto* record = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(size));
  if (record == nullptr) {
    return nullptr;
  }
  std::memset(record, 0, size);
  record->nChannels = format.channels;
  record->nSamplesPerSec = format.sampleRate;
  record->wBitsPerSample = format.bitsPerSample;
  record->nBlockAlign = format.blockAlign;
  record->nAvgBytesPerSec = format.blockAlign * format.sampleRate;
  if (plain) {
    record->wFormatTag = WAVE_FORMAT_PCM;
    return record;
  }
  record->wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  record->cbSize = kExtensibleSize;
  auto* extensible = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(record);
  extensible->wValidBitsPerSample = format.bitsPerSample;
  extensible->dwChannelMask = ChannelMask(format.channels);
  const bool isFloat =
      format.type == SampleType::kFloat32 || format.type == SampleType::kOtherFloat;
  extensible->SubFormat = SubFormat(isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
  return record;
}

}  // namespace sonavel::platform::sim
