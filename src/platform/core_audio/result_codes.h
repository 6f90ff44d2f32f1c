// Result codes of the Core Audio platform interface (negative: failure).
#ifndef SONAVEL_PLATFORM_CORE_AUDIO_RESULT_CODES_H_
#define SONAVEL_PLATFORM_CORE_AUDIO_RESULT_CODES_H_

#include <cstddef>
#include <cstdint>

#include "platform/kernel/kernel.h"

namespace sonavel {
namespace platform {

constexpr HRESULT MakeResult(uint32_t value) {
  return static_cast<HRESULT>(value);
}

}  // namespace platform
}  // namespace sonavel

#ifdef _WIN32
// The system's result codes (winerror.h via kernel.h, the audio client's in audioclient.h).
#include <audioclient.h>
#ifndef E_NOTFOUND
#define E_NOTFOUND HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
#endif
#else

// The platform's result codes and tests are macros, as in the system's headers, so that code
// written against them compiles against either.
#define FAILED(hr) (static_cast<::sonavel::platform::HRESULT>(hr) < 0)
#define SUCCEEDED(hr) (static_cast<::sonavel::platform::HRESULT>(hr) >= 0)

#define E_NOTIMPL ::sonavel::platform::MakeResult(0x80004001u)
#define E_NOINTERFACE ::sonavel::platform::MakeResult(0x80004002u)
#define E_POINTER ::sonavel::platform::MakeResult(0x80004003u)
#define E_FAIL ::sonavel::platform::MakeResult(0x80004005u)
#define E_UNEXPECTED ::sonavel::platform::MakeResult(0x8000FFFFu)
#define E_OUTOFMEMORY ::sonavel::platform::MakeResult(0x8007000Eu)
#define E_INVALIDARG ::sonavel::platform::MakeResult(0x80070057u)
#define E_NOTFOUND ::sonavel::platform::MakeResult(0x80070490u)
#define REGDB_E_CLASSNOTREG ::sonavel::platform::MakeResult(0x80040154u)
#define CLASS_E_NOAGGREGATION ::sonavel::platform::MakeResult(0x80040110u)
#define CO_E_NOTINITIALIZED ::sonavel::platform::MakeResult(0x800401F0u)

#define AUDCLNT_E_NOT_INITIALIZED ::sonavel::platform::MakeResult(0x88890001u)
#define AUDCLNT_E_ALREADY_INITIALIZED ::sonavel::platform::MakeResult(0x88890002u)
#define AUDCLNT_E_WRONG_ENDPOINT_TYPE ::sonavel::platform::MakeResult(0x88890003u)
#define AUDCLNT_E_DEVICE_INVALIDATED ::sonavel::platform::MakeResult(0x88890004u)
#define AUDCLNT_E_NOT_STOPPED ::sonavel::platform::MakeResult(0x88890005u)
#define AUDCLNT_E_BUFFER_TOO_LARGE ::sonavel::platform::MakeResult(0x88890006u)
#define AUDCLNT_E_OUT_OF_ORDER ::sonavel::platform::MakeResult(0x88890007u)
#define AUDCLNT_E_UNSUPPORTED_FORMAT ::sonavel::platform::MakeResult(0x88890008u)
#define AUDCLNT_E_INVALID_SIZE ::sonavel::platform::MakeResult(0x88890009u)
#define AUDCLNT_E_DEVICE_IN_USE ::sonavel::platform::MakeResult(0x8889000Au)
#define AUDCLNT_E_BUFFER_OPERATION_PENDING ::sonavel::platform::MakeResult(0x8889000Bu)
#define AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED ::sonavel::platform::MakeResult(0x8889000Eu)
#define AUDCLNT_E_SERVICE_NOT_RUNNING ::sonavel::platform::MakeResult(0x88890010u)
#define AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED ::sonavel::platform::MakeResult(0x88890011u)
#define AUDCLNT_E_EVENTHANDLE_NOT_SET ::sonavel::platform::MakeResult(0x88890014u)
#define AUDCLNT_E_BUFFER_SIZE_ERROR ::sonavel::platform::MakeResult(0x88890016u)
#define AUDCLNT_E_BUFFER_ERROR ::sonavel::platform::MakeResult(0x88890018u)
#define AUDCLNT_S_BUFFER_EMPTY ::sonavel::platform::MakeResult(0x08890001u)

#endif  // _WIN32

namespace sonavel {
namespace platform {

// The system's English text for a result code (without trailing white space) into `buffer`
// of `size` wide characters. Returns the number of characters written, 0 for an unknown code.
DWORD FormatMessageW(HRESULT code, wchar_t* buffer, DWORD size);

}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_CORE_AUDIO_RESULT_CODES_H_
