/*
 * Translates between the platform's audio formats and libpulse's sample specs and channel maps.
 * SampleFormatOf maps a client's layout to a server format, and MixSampleFormat reduces a device's
 * format to one the platform can describe. IsExactFormat compares the results of the two, so a
 * format made by MixFormatOf is judged by the same rule that produced it. The functions keep no
 * state, and PA_SAMPLE_INVALID or a false return marks a layout without a counterpart.
 */
#include "platform/pulse/pulse_format.h"

namespace sonavel::platform::pulse {
namespace {

// The server's sample format for a layout, PA_SAMPLE_INVALID when it has none.
pa_sample_format_t SampleFormatOf(const AudioFormat& format) {
  if (format.kind == SampleKind::kFloat) {
    return format.IsFloat32() ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_INVALID;
  }
  // The one padded layout that has a server format. It must be tested before the next check, which
  // refuses all others, such as 20 valid bits in a 24-bit container.
  if (format.containerBits == 32 && format.validBits == 24) {
    return PA_SAMPLE_S24_32LE;
  }
  if (format.validBits != format.containerBits) {
    return PA_SAMPLE_INVALID;
  }
  switch (format.containerBits) {
    case 8:
      // 8-bit wave PCM is unsigned, unlike the wider sizes.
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
    // Big-endian samples are offered as little-endian of the same size, since wave formats are
    // little-endian.
    case PA_SAMPLE_S16BE:
      return PA_SAMPLE_S16LE;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S32LE:
      return device;
    // Everything else, such as 8-bit, A-law or big-endian 32-bit, is presented as 32-bit float.
    default:
      return PA_SAMPLE_FLOAT32LE;
  }
}

// Builds the speaker mask of a wave format, one bit per channel: front left and right give 0x1 |
// 0x2 = 0x3, and adding centre, LFE and both rear channels gives 0x3F. Zero means that the map has
// no exact mask, so no partial mask is returned.
uint32_t ChannelMaskOf(const pa_channel_map& channelMap) {
  // A single channel counts as centre whatever its position. PA_CHANNEL_POSITION_MONO has no case
  // below and would otherwise give zero.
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
    // Two channels at one position would leave fewer bits than channels, so the mask is given up.
    if ((mask & bit) != 0) {
      return 0;
    }
    mask |= bit;
  }
  return mask;
}

}  // namespace

bool SampleSpecOf(const AudioFormat& format, pa_sample_spec* spec) {
  const pa_sample_format_t sampleFormat = SampleFormatOf(format);
  // The count is checked before it is narrowed to 8 bits, where 257 channels would turn into 1.
  // *spec stays untouched on failure.
  if (sampleFormat == PA_SAMPLE_INVALID || format.channels > PA_CHANNELS_MAX) {
    return false;
  }
  *spec = pa_sample_spec{sampleFormat, format.sampleRate, static_cast<uint8_t>(format.channels)};
  return true;
}

// Rate and channel count must match the device. A device with 32-bit integer samples then accepts
// 16-bit and 32-bit PCM but not float. MixSampleFormat has no invalid result, so a layout the
// server lacks fails the comparison too.
bool IsExactFormat(const AudioFormat& format, const pa_sample_spec& device, pa_sample_spec* spec) {
  const pa_sample_format_t sampleFormat = SampleFormatOf(format);
  if (format.sampleRate != device.rate || format.channels != device.channels ||
      (sampleFormat != PA_SAMPLE_S16LE && sampleFormat != MixSampleFormat(device.format))) {
    return false;
  }
  return SampleSpecOf(format, spec);
}

AudioFormat MixFormatOf(const pa_sample_spec& device, const pa_channel_map& channelMap) {
  AudioFormat format;
  const pa_sample_format_t sampleFormat = MixSampleFormat(device.format);
  const pa_sample_spec spec{sampleFormat, device.rate, device.channels};
  format.kind = sampleFormat == PA_SAMPLE_FLOAT32LE ? SampleKind::kFloat : SampleKind::kPcm;
  // libpulse gives the size in bytes: 3 for S24LE makes 24 bits, 4 for S24_32LE makes 32. The
  // latter carries only 24 valid bits, which the next line sets apart.
  format.containerBits = static_cast<uint16_t>(Pulse().pa_sample_size(&spec) * 8);
  format.validBits = sampleFormat == PA_SAMPLE_S24_32LE ? 24 : format.containerBits;
  format.sampleRate = device.rate;
  format.channels = device.channels;
  format.channelMask = ChannelMaskOf(channelMap);
  return format;
}

// Keeps the two properties that IsExactFormat insists on and ignores the device's sample format.
AudioFormat ClosestFormatOf(const pa_sample_spec& device) {
  return Pcm16Format(device.rate, device.channels);
}

}  // namespace sonavel::platform::pulse
