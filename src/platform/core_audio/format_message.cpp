/*
 * Turns a result code into English text by searching a fixed table for an exact match.
 * FormatMessageW walks the rows from the front and copies the first match, with its terminator,
 * into the caller's buffer. Zero means failure, and the reason is then left in the last error.
 * Win32Result builds the result form of a kernel error, so that some errors can be listed in both
 * forms.
 */
#include <cwchar>

#include "platform/core_audio/result_codes.h"

namespace sonavel {
namespace platform {
namespace {

// The message table has no text for the code.
constexpr DWORD kErrorMessageNotFound = 317;

// One row of the table. The text is a literal, so a row owns nothing and the table can be
// constexpr.
struct MessageText {
  HRESULT code;
  const wchar_t* text;
};

// Puts the low 16 bits of an error number under the prefix 0x8007, so error 6
// (ERROR_INVALID_HANDLE) becomes 0x80070006. The mask keeps a larger number from altering the
// prefix. ERROR_INVALID_PARAMETER is 87, or 0x57, and its result form equals E_INVALIDARG, so the
// table needs no separate row for it.
constexpr HRESULT Win32Result(DWORD error) {
  return MakeResult(0x80070000u | (error & 0xFFFFu));
}

// Kernel errors arrive both as plain error numbers (GetLastError) and as results.
constexpr MessageText kMessages[] = {
    {S_OK, L"The operation completed successfully."},
    {S_FALSE, L"The operation completed, with a different result than asked for."},
    {E_NOTIMPL, L"Not implemented."},
    {E_NOINTERFACE, L"No such interface is supported."},
    {E_POINTER, L"Invalid pointer."},
    {E_FAIL, L"Unspecified error."},
    {E_UNEXPECTED, L"Catastrophic failure."},
    {E_OUTOFMEMORY, L"Not enough memory is available to complete this operation."},
    {E_INVALIDARG, L"The parameter is incorrect."},
    {E_NOTFOUND, L"Element not found."},
    {REGDB_E_CLASSNOTREG, L"Class not registered."},
    {CLASS_E_NOAGGREGATION, L"This class cannot be created as part of an aggregate."},
    {CO_E_NOTINITIALIZED, L"CoInitialize has not been called."},
    {RPC_E_CHANGED_MODE, L"Cannot change the thread's mode after it has been set."},
    {static_cast<HRESULT>(ERROR_INVALID_HANDLE), L"The handle is invalid."},
    {Win32Result(ERROR_INVALID_HANDLE), L"The handle is invalid."},
    {static_cast<HRESULT>(ERROR_NOT_ENOUGH_MEMORY),
     L"Not enough memory is available to process this command."},
    {static_cast<HRESULT>(ERROR_INVALID_PARAMETER), L"The parameter is incorrect."},
    {static_cast<HRESULT>(ERROR_PROC_NOT_FOUND), L"The specified procedure could not be found."},
    {Win32Result(ERROR_PROC_NOT_FOUND), L"The specified procedure could not be found."},
    {static_cast<HRESULT>(ERROR_INSUFFICIENT_BUFFER),
     L"The data area passed to a system call is too small."},
    {Win32Result(ERROR_INSUFFICIENT_BUFFER),
     L"The data area passed to a system call is too small."},
    {static_cast<HRESULT>(ERROR_NO_UNICODE_TRANSLATION),
     L"No mapping for the Unicode character exists in the target multi-byte code page."},
    {AUDCLNT_E_NOT_INITIALIZED, L"The audio stream has not been successfully initialized."},
    {AUDCLNT_E_ALREADY_INITIALIZED, L"The audio stream has already been initialized."},
    {AUDCLNT_E_WRONG_ENDPOINT_TYPE,
     L"The operation is not valid for the data flow of this audio endpoint."},
    {AUDCLNT_E_DEVICE_INVALIDATED,
     L"The audio endpoint device has been unplugged, or reconfigured, disabled, removed or "
     L"otherwise made unavailable."},
    {AUDCLNT_E_NOT_STOPPED, L"The audio stream was not stopped at the time of the call."},
    {AUDCLNT_E_BUFFER_TOO_LARGE, L"The requested buffer is larger than the free space."},
    {AUDCLNT_E_OUT_OF_ORDER, L"A buffer operation was called out of order."},
    {AUDCLNT_E_UNSUPPORTED_FORMAT, L"The requested sound format is not supported."},
    {AUDCLNT_E_INVALID_SIZE, L"The number of frames is not valid for this buffer."},
    {AUDCLNT_E_DEVICE_IN_USE, L"The audio endpoint device is already in use."},
    {AUDCLNT_E_BUFFER_OPERATION_PENDING, L"A buffer operation is still pending."},
    {AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED,
     L"The endpoint device does not allow exclusive-mode streams."},
    {AUDCLNT_E_SERVICE_NOT_RUNNING, L"The audio service is not running."},
    {AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED,
     L"The audio stream was not initialized for event-driven buffering."},
    {AUDCLNT_E_EVENTHANDLE_NOT_SET,
     L"The audio stream is event-driven but no event handle has been set."},
    {AUDCLNT_E_BUFFER_SIZE_ERROR, L"The requested buffer duration is not valid."},
    {AUDCLNT_E_BUFFER_ERROR, L"The endpoint buffer could not be obtained."},
    {AUDCLNT_S_BUFFER_EMPTY, L"The capture buffer holds no data."},
};

}  // namespace

DWORD FormatMessageW(HRESULT code, wchar_t* buffer, DWORD size) {
  // With a size of zero there is no room even for a terminator, so this path writes nothing to the
  // buffer, unlike the failures below.
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The whole code is compared, so a plain error number and its result form match different rows.
  // If a code were listed twice, the earlier row would win.
  for (const MessageText& message : kMessages) {
    if (message.code != code) {
      continue;
    }
    const size_t length = std::wcslen(message.text);
    // The terminator needs room as well, and text is never cut short. "Invalid pointer." has 16
    // characters: a size of 17 holds it, while 16 gives an empty string, ERROR_INSUFFICIENT_BUFFER
    // and a return of 0.
    if (length + 1 > size) {
      buffer[0] = L'\0';
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    // Copies the terminator too, but the length returned leaves it out.
    std::wmemcpy(buffer, message.text, length + 1);
    return static_cast<DWORD>(length);
  }
  // The buffer becomes a valid empty string, so it can be printed without checking the return
  // value. The last error tells an unknown code from a buffer that was too small.
  buffer[0] = L'\0';
  SetLastError(kErrorMessageNotFound);
  return 0;
}

}  // namespace platform
}  // namespace sonavel
