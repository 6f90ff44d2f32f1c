// The buffer the voice-capture DMO writes its output into: one heap block of a fixed capacity,
// reference counted with interlocked operations.
#ifndef SONAVEL_AUDIO_DEVICE_WIN_CORE_AUDIO_MEDIA_BUFFER_IMPL_H_
#define SONAVEL_AUDIO_DEVICE_WIN_CORE_AUDIO_MEDIA_BUFFER_IMPL_H_

#include <atomic>
#include <new>

#include "platform/dmo/dmo.h"

namespace sonavel {

// Released only through Release; the system's IMediaBuffer (Windows build) has no virtual
// destructor, which GCC would otherwise flag.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
class MediaBufferImpl final : public platform::IMediaBuffer {
 public:
  // Null when the block cannot be allocated. The count starts at 0: the caller takes the first
  // reference.
  static MediaBufferImpl* Create(platform::DWORD capacity) {
    auto* buffer = new (std::nothrow) MediaBufferImpl(capacity);
    if (buffer != nullptr && buffer->_data == nullptr) {
      delete buffer;
      return nullptr;
    }
    return buffer;
  }

  platform::HRESULT STDMETHODCALLTYPE QueryInterface(const platform::IID& iid,
                                                     void** object) override {
    if (object == nullptr) {
      return E_POINTER;
    }
    if (!platform::IsEqualGUID(iid, platform::IID_IUnknown) &&
        !platform::IsEqualGUID(iid, platform::IID_IMediaBuffer)) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *object = static_cast<platform::IMediaBuffer*>(this);
    return S_OK;
  }
  platform::ULONG STDMETHODCALLTYPE AddRef() override { return ++_refCount; }
  platform::ULONG STDMETHODCALLTYPE Release() override {
    const platform::ULONG count = --_refCount;
    if (count == 0) {
      delete this;
    }
    return count;
  }
  platform::HRESULT STDMETHODCALLTYPE SetLength(platform::DWORD length) override {
    if (length > _maxLength) {
      return E_INVALIDARG;
    }
    _length = length;
    return S_OK;
  }
  platform::HRESULT STDMETHODCALLTYPE GetMaxLength(platform::DWORD* length) override {
    if (length == nullptr) {
      return E_POINTER;
    }
    *length = _maxLength;
    return S_OK;
  }
  platform::HRESULT STDMETHODCALLTYPE GetBufferAndLength(platform::BYTE** data,
                                                         platform::DWORD* length) override {
    if (data == nullptr || length == nullptr) {
      return E_POINTER;
    }
    *data = _data;
    *length = _length;
    return S_OK;
  }

 private:
  explicit MediaBufferImpl(platform::DWORD capacity)
      : _data(new (std::nothrow) platform::BYTE[capacity]), _maxLength(capacity) {}
  ~MediaBufferImpl() { delete[] _data; }  // only through Release

  platform::BYTE* const _data;
  platform::DWORD _length = 0;
  const platform::DWORD _maxLength;
  std::atomic<platform::ULONG> _refCount{0};
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace sonavel

#endif  // SONAVEL_AUDIO_DEVICE_WIN_CORE_AUDIO_MEDIA_BUFFER_IMPL_H_
