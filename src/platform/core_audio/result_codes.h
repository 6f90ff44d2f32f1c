// Result codes of the Core Audio platform interface (negative: failure).
#ifndef SONAVEL_PLATFORM_CORE_AUDIO_RESULT_CODES_H_
#define SONAVEL_PLATFORM_CORE_AUDIO_RESULT_CODES_H_

#include <cstddef>
#include <cstdint>

#include "platform/kernel/kernel.h"

namespace sonavel {
namespace platform {

constexpr bool FAILED(HRESULT hr) {
  return hr < 0;
}
constexpr bool SUCCEEDED(HRESULT hr) {
  return hr >= 0;
}

constexpr HRESULT MakeResult(uint32_t value) {
  return static_cast<HRESULT>(value);
}

constexpr HRESULT E_NOTIMPL = MakeResult(0x80004001);
constexpr HRESULT E_NOINTERFACE = MakeResult(0x80004002);
constexpr HRESULT E_POINTER = MakeResult(0x80004003);
constexpr HRESULT E_FAIL = MakeResult(0x80004005);
constexpr HRESULT E_UNEXPECTED = MakeResult(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = MakeResult(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeResult(0x80070057);
constexpr HRESULT E_NOTFOUND = MakeResult(0x80070490);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeResult(0x80040154);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeResult(0x80040110);
constexpr HRESULT CO_E_NOTINITIALIZED = MakeResult(0x800401F0);

constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = MakeResult(0x88890001);
constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = MakeResult(0x88890002);
constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = MakeResult(0x88890003);
constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = MakeResult(0x88890004);
constexpr HRESULT AUDCLNT_E_NOT_STOPPED = MakeResult(0x88890005);
constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = MakeResult(0x88890006);
constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = MakeResult(0x88890007);
constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = MakeResult(0x88890008);
constexpr HRESULT AUDCLNT_E_INVALID_SIZE = MakeResult(0x88890009);
constexpr HRESULT AUDCLNT_E_DEVICE_IN_USE = MakeResult(0x8889000A);
constexpr HRESULT AUDCLNT_E_BUFFER_OPERATION_PENDING = MakeResult(0x8889000B);
constexpr HRESULT AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED = MakeResult(0x8889000E);
constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = MakeResult(0x88890010);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED = MakeResult(0x88890011);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_SET = MakeResult(0x88890014);
constexpr HRESULT AUDCLNT_E_BUFFER_SIZE_ERROR = MakeResult(0x88890016);
constexpr HRESULT AUDCLNT_E_BUFFER_ERROR = MakeResult(0x88890018);
constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = MakeResult(0x08890001);

// The system's English text for a result code (without trailing white space) into `buffer`
// of `size` wide characters. Returns the number of characters written, 0 for an unknown code.
DWORD FormatMessageW(HRESULT code, wchar_t* buffer, DWORD size);

}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_CORE_AUDIO_RESULT_CODES_H_
