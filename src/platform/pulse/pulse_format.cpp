#include "platform/pulse/pulse_format.h"

#include <cstring>
#include <optional>

namespace sonavel::platform::pulse {
namespace {

constexpr uint16_t kExtensibleSize = 22;
constexpr uint32_t kMaximumRate = 384000;

// Sub-format GUIDs of the extensible record: {0000000N-0000-0010-8000-00AA00389B71}.
constexpr GUID SubFormat(uint32_t tag) {
  return GUID{tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

bool SameGuid(const GUID& a, const GUID& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}

struct Layout {
  bool isFloat;
  uint16_t containerBits;
  uint16_t validBits;
};

// The layout a well-formed record describes; empty for a malformed one.
std::optional<Layout> LayoutOf(const WAVEFORMATEX& format) {
  if (format.nChannels == 0 || format.nChannels > PA_CHANNELS_MAX || format.nSamplesPerSec == 0 ||
      format.nSamplesPerSec > kMaximumRate || format.wBitsPerSample == 0 ||
      format.wBitsPerSample % 8 != 0) {
    return std::nullopt;
  }
  const uint32_t blockAlign = format.nChannels * (format.wBitsPerSample / 8u);
  if (format.nBlockAlign != blockAlign ||
      format.nAvgBytesPerSec != blockAlign * format.nSamplesPerSec) {
    return std::nullopt;
  }
  switch (format.wFormatTag) {
    case WAVE_FORMAT_PCM:
      return Layout{false, format.wBitsPerSample, format.wBitsPerSample};
    case WAVE_FORMAT_IEEE_FLOAT:
      return Layout{true, format.wBitsPerSample, format.wBitsPerSample};
    case WAVE_FORMAT_EXTENSIBLE: {
      if (format.cbSize < kExtensibleSize) {
        return std::nullopt;
      }
      const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
      const uint16_t valid = extensible.wValidBitsPerSample;
      if (valid == 0 || valid > format.wBitsPerSample) {
        return std::nullopt;
      }
      if (SameGuid(extensible.SubFormat, SubFormat(WAVE_FORMAT_PCM))) {
        return Layout{false, format.wBitsPerSample, valid};
      }
      if (SameGuid(extensible.SubFormat, SubFormat(WAVE_FORMAT_IEEE_FLOAT))) {
        return Layout{true, format.wBitsPerSample, valid};
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// The server's sample format for a layout, PA_SAMPLE_INVALID when it has none.
pa_sample_format_t SampleFormatOf(const Layout& layout) {
  if (layout.isFloat) {
    return layout.containerBits == 32 && layout.validBits == 32 ? PA_SAMPLE_FLOAT32LE
                                                                : PA_SAMPLE_INVALID;
  }
  if (layout.containerBits == 32 && layout.validBits == 24) {
    return PA_SAMPLE_S24_32LE;
  }
  if (layout.validBits != layout.containerBits) {
    return PA_SAMPLE_INVALID;
  }
  switch (layout.containerBits) {
    case 8:
      return PA_SAMPLE_U8;
    case 16:
      return PA_SAMPLE_S16LE;
    case 24:
      return PA_SAMPLE_S24LE;
    case 32:
      return PA_SAMPLE_S32LE;
    default:
      return PA_SAMPLE_INVALID;
  }
}

// The device's own sample format as the platform can describe it.
pa_sample_format_t MixSampleFormat(pa_sample_format_t device) {
  switch (device) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return PA_SAMPLE_S16LE;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S32LE:
      return device;
    default:
      return PA_SAMPLE_FLOAT32LE;
  }
}

uint32_t ChannelMaskOf(const pa_channel_map& channelMap) {
  if (channelMap.channels == 1) {
    return 0x4;  // front centre
  }
  uint32_t mask = 0;
  for (unsigned i = 0; i < channelMap.channels; ++i) {
    uint32_t bit = 0;
    switch (channelMap.map[i]) {
      case PA_CHANNEL_POSITION_FRONT_LEFT:
        bit = 0x1;
        break;
      case PA_CHANNEL_POSITION_FRONT_RIGHT:
        bit = 0x2;
        break;
      case PA_CHANNEL_POSITION_FRONT_CENTER:
        bit = 0x4;
        break;
      case PA_CHANNEL_POSITION_LFE:
        bit = 0x8;
        break;
      case PA_CHANNEL_POSITION_REAR_LEFT:
        bit = 0x10;
        break;
      case PA_CHANNEL_POSITION_REAR_RIGHT:
        bit = 0x20;
        break;
      case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER:
        bit = 0x40;
        break;
      case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER:
        bit = 0x80;
        break;
      case PA_CHANNEL_POSITION_REAR_CENTER:
        bit = 0x100;
        break;
      case PA_CHANNEL_POSITION_SIDE_LEFT:
        bit = 0x200;
        break;
      case PA_CHANNEL_POSITION_SIDE_RIGHT:
        bit = 0x400;
        break;
      case PA_CHANNEL_POSITION_TOP_CENTER:
        bit = 0x800;
        break;
      case PA_CHANNEL_POSITION_TOP_FRONT_LEFT:
        bit = 0x1000;
        break;
      case PA_CHANNEL_POSITION_TOP_FRONT_CENTER:
        bit = 0x2000;
        break;
      case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT:
        bit = 0x4000;
        break;
      case PA_CHANNEL_POSITION_TOP_REAR_LEFT:
        bit = 0x8000;
        break;
      case PA_CHANNEL_POSITION_TOP_REAR_CENTER:
        bit = 0x10000;
        break;
      case PA_CHANNEL_POSITION_TOP_REAR_RIGHT:
        bit = 0x20000;
        break;
      default:
        return 0;  // a position the platform has no speaker for
    }
    if ((mask & bit) != 0) {
      return 0;
    }
    mask |= bit;
  }
  return mask;
}

WAVEFORMATEX* NewRecord(pa_sample_format_t sampleFormat, uint32_t rate, uint16_t channels,
                        uint32_t channelMask) {
  const bool plain = sampleFormat == PA_SAMPLE_S16LE;
  const size_t size = plain ? sizeof(WAVEFORMATEX) : sizeof(WAVEFORMATEXTENSIBLE);
  auto* record = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(size));
  if (record == nullptr) {
    return nullptr;
  }
  std::memset(record, 0, size);
  const pa_sample_spec spec{sampleFormat, rate, static_cast<uint8_t>(channels)};
  const auto bytesPerSample = static_cast<uint16_t>(Pulse().pa_sample_size(&spec));
  record->nChannels = channels;
  record->nSamplesPerSec = rate;
  record->wBitsPerSample = static_cast<uint16_t>(bytesPerSample * 8);
  record->nBlockAlign = static_cast<uint16_t>(bytesPerSample * channels);
  record->nAvgBytesPerSec = record->nBlockAlign * rate;
  if (plain) {
    record->wFormatTag = WAVE_FORMAT_PCM;
    return record;
  }
  record->wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  record->cbSize = kExtensibleSize;
  auto* extensible = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(record);
  extensible->wValidBitsPerSample =
      sampleFormat == PA_SAMPLE_S24_32LE ? 24 : record->wBitsPerSample;
  extensible->dwChannelMask = channelMask;
  extensible->SubFormat =
      SubFormat(sampleFormat == PA_SAMPLE_FLOAT32LE ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
  return record;
}

}  // namespace

FormatCheck CheckFormat(const WAVEFORMATEX& format, const pa_sample_spec& device,
                        pa_sample_spec* spec) {
  const std::optional<Layout> layout = LayoutOf(format);
  if (!layout) {
    return FormatCheck::kMalformed;
  }
  const pa_sample_format_t sampleFormat = SampleFormatOf(*layout);
  const bool deviceShape =
      format.nSamplesPerSec == device.rate && format.nChannels == device.channels;
  if (!deviceShape ||
      (sampleFormat != PA_SAMPLE_S16LE && sampleFormat != MixSampleFormat(device.format))) {
    return FormatCheck::kClosest;
  }
  *spec =
      pa_sample_spec{sampleFormat, format.nSamplesPerSec, static_cast<uint8_t>(format.nChannels)};
  return FormatCheck::kExact;
}

WAVEFORMATEX* NewMixFormat(const pa_sample_spec& device, const pa_channel_map& channelMap) {
  return NewRecord(MixSampleFormat(device.format), device.rate, device.channels,
                   ChannelMaskOf(channelMap));
}

WAVEFORMATEX* NewClosestFormat(const pa_sample_spec& device) {
  return NewRecord(PA_SAMPLE_S16LE, device.rate, device.channels, 0);
}

}  // namespace sonavel::platform::pulse
