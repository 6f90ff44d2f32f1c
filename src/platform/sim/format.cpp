/*
 * Converts between AudioFormat and the compact StreamFormat, and compares a requested format with
 * an endpoint's mix format and its listed PCM formats. IsExactlySupported answers yes or no, while
 * ClosestSupported proposes a format from the list, or the mix format when the list is empty. The
 * functions keep no state.
 */
#include "platform/sim/format.h"

#include <cstdlib>

namespace sonavel::platform::sim {

StreamFormat StreamFormatOf(const AudioFormat& format) {
  // The catch-all type of the right kind is the default, so 24-bit PCM stays kOtherPcm.
  SampleType type =
      format.kind == SampleKind::kFloat ? SampleType::kOtherFloat : SampleType::kOtherPcm;
  if (format.IsPcm16()) {
    type = SampleType::kInt16;
  } else if (format.IsFloat32()) {
    type = SampleType::kFloat32;
  }
  return StreamFormat{type, format.containerBits, format.sampleRate, format.channels,
                      format.blockAlign()};
}

AudioFormat AudioFormatOf(const StreamFormat& format) {
  const bool isFloat =
      format.type == SampleType::kFloat32 || format.type == SampleType::kOtherFloat;
  // A StreamFormat keeps only the container width, which fills both size fields here, so 24 bits
  // in a 32-bit container come back as 32 in 32.
  return AudioFormat{isFloat ? SampleKind::kFloat : SampleKind::kPcm,
                     format.bitsPerSample,
                     format.bitsPerSample,
                     format.sampleRate,
                     format.channels,
                     0};
}

AudioFormat MixAudioFormat(const MixFormat& mix) {
  return mix.sampleType == MixSampleType::kFloat32 ? Float32Format(mix.sampleRate, mix.channels)
                                                   : Pcm16Format(mix.sampleRate, mix.channels);
}

bool IsExactlySupported(const EndpointConfig& endpoint, const AudioFormat& format) {
  // The mix format is compared first because it may be float, which the 16-bit test below turns
  // away.
  if (format.SameStream(MixAudioFormat(endpoint.mixFormat))) {
    return true;
  }
  if (!format.IsPcm16()) {
    return false;
  }
  for (const PcmFormat& supported : endpoint.supportedFormats) {
    if (supported.sampleRate == format.sampleRate && supported.channels == format.channels) {
      return true;
    }
  }
  return false;
}

AudioFormat ClosestSupported(const EndpointConfig& endpoint, const AudioFormat& format) {
  if (endpoint.supportedFormats.empty()) {
    return MixAudioFormat(endpoint.mixFormat);
  }
  const PcmFormat* best = nullptr;
  long bestRateDistance = 0;
  int bestChannelDistance = 0;
  for (const PcmFormat& candidate : endpoint.supportedFormats) {
    // The casts keep the difference signed; unsigned, 44100 - 48000 would wrap to a huge distance.
    const long rateDistance =
        std::labs(static_cast<long>(candidate.sampleRate) - static_cast<long>(format.sampleRate));
    const int channelDistance = std::abs(candidate.channels - format.channels);
    // For a 44100 Hz stereo request, 44100 mono beats 48000 stereo, as channels only break a tie
    // in rate. On a full tie the earlier entry stays.
    if (best == nullptr || rateDistance < bestRateDistance ||
        (rateDistance == bestRateDistance && channelDistance < bestChannelDistance)) {
      best = &candidate;
      bestRateDistance = rateDistance;
      bestChannelDistance = channelDistance;
    }
  }
  return Pcm16Format(best->sampleRate, best->channels);
}

}  // namespace sonavel::platform::sim
