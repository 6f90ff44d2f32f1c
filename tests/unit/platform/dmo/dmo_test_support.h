// A media buffer for tests, the usual set-up of the voice-capture DMO, and echo measures.
#ifndef SONAVEL_TESTS_UNIT_PLATFORM_DMO_DMO_TEST_SUPPORT_H_
#define SONAVEL_TESTS_UNIT_PLATFORM_DMO_DMO_TEST_SUPPORT_H_

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/dmo/dmo.h"

namespace sonavel::platform::dmo::test {

// A buffer of fixed capacity whose length_ says how many bytes are filled. Release only counts and
// does not delete, so the buffer must outlive whoever holds a reference to it.
class TestBuffer final : public IMediaBuffer {
 public:
  explicit TestBuffer(DWORD capacity) : data_(capacity) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the stack
  HRESULT STDMETHODCALLTYPE SetLength(DWORD length) override {
    if (length > data_.size()) {
      return E_INVALIDARG;
    }
    length_ = length;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* length) override {
    *length = static_cast<DWORD>(data_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** data, DWORD* length) override {
    *data = data_.data();
    *length = length_;
    return S_OK;
  }
  // Appends the samples held to `out` and empties the buffer.
  void Drain(std::vector<int16_t>* out) {
    // Takes whole 16-bit samples only: with 5 bytes held, those at 0 and 2 are read and the last
    // byte is dropped.
    for (DWORD i = 0; i + 1 < length_; i += 2) {
      int16_t s;
      std::memcpy(&s, &data_[i], 2);
      out->push_back(s);
    }
    length_ = 0;
  }

 private:
  std::vector<BYTE> data_;
  DWORD length_ = 0;
  std::atomic<ULONG> refs_{1};
};

inline HRESULT SetIntProperty(IDmoPropertyStore* store, const PROPERTYKEY& key, LONG value) {
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  const HRESULT hr = store->SetValue(key, v);
  PropVariantClear(&v);
  return hr;
}

inline HRESULT SetOutput16kMono(IMediaObject* dmo) {
  DMO_MEDIA_TYPE type;
  // Allocates the format block that pbFormat points to. It is freed below whether or not the DMO
  // accepts the type.
  HRESULT hr = MoInitMediaType(&type, sizeof(WAVEFORMATEX));
  if (FAILED(hr)) {
    return hr;
  }
  type.majortype = MEDIATYPE_Audio;
  type.subtype = MEDIASUBTYPE_PCM;
  type.formattype = FORMAT_WaveFormatEx;
  type.lSampleSize = 0;
  auto* format = reinterpret_cast<WAVEFORMATEX*>(type.pbFormat);
  format->wFormatTag = WAVE_FORMAT_PCM;
  format->nChannels = 1;
  format->nSamplesPerSec = 16000;
  // 16000 samples a second times the block size of 2 bytes (one channel of 16 bits).
  format->nAvgBytesPerSec = 32000;
  format->nBlockAlign = 2;
  format->wBitsPerSample = 16;
  hr = dmo->SetOutputType(0, &type, 0);
  MoFreeMediaType(&type);
  return hr;
}

inline double EnergyDb(const std::vector<float>& x, size_t from, size_t to) {
  // Keeps the logarithm finite for silence: 100 zero samples give -220 dB.
  double e = 1e-20;
  for (size_t i = from; i < to && i < x.size(); ++i) {
    e += static_cast<double>(x[i]) * x[i];
  }
  // Divides by the whole range asked for, so samples past the end of x count as silence. The range
  // must not be empty.
  return 10.0 * std::log10(e / static_cast<double>(to - from));
}

// Keeps the first channel of interleaved samples: with two channels, {a, b, c, d} gives a and c.
// An incomplete last frame is dropped, and channels must be at least 1 or the loop would not
// advance.
inline std::vector<float> ToFloat(const std::vector<int16_t>& x, size_t channels = 1) {
  std::vector<float> out;
  for (size_t i = 0; i + channels <= x.size(); i += channels) {
    out.push_back(x[i] / 32768.0f);
  }
  return out;
}

}  // namespace sonavel::platform::dmo::test

#endif  // SONAVEL_TESTS_UNIT_PLATFORM_DMO_DMO_TEST_SUPPORT_H_
