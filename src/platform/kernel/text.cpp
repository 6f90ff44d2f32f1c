// UTF-8 <-> wide text (UTF-32 where wchar_t has 32 bits, UTF-16 where it has 16). Invalid
// input fails rather than being replaced, so that nothing is silently altered.
#include <cwchar>

#include "platform/kernel/kernel.h"

namespace sonavel {
namespace platform {
namespace {

// Lies above 0x10FFFF, so it can't be mistaken for a decoded character.
constexpr char32_t kNoCodePoint = 0xFFFFFFFF;

bool IsSurrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

// Reads one code point from wide text; kNoCodePoint when invalid.
char32_t NextFromWide(const wchar_t* in, int length, int& position) {
  // The caller must ensure position is below length. The unit is consumed even if it proves
  // invalid.
  const auto unit = static_cast<char32_t>(in[position++]);
  if constexpr (sizeof(wchar_t) == 2) {
    // Joins a surrogate pair: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A high half
    // without its low half falls through and is rejected below.
    if (unit >= 0xD800 && unit <= 0xDBFF && position < length) {
      const auto low = static_cast<char32_t>(in[position]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        ++position;
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
    }
  }
  if (IsSurrogate(unit) || unit > 0x10FFFF) {
    return kNoCodePoint;
  }
  return unit;
}

// Reads one code point from UTF-8, rejecting overlong forms, surrogates and cut sequences.
char32_t NextFromUtf8(const char* in, int length, int& position) {
  // Plain char may be signed, and a byte such as 0xE2 would then be negative and pass for ASCII.
  const auto lead = static_cast<unsigned char>(in[position++]);
  if (lead < 0x80) {
    return lead;
  }
  // The lead byte tells how many bytes follow and holds the top bits of the value. The smallest
  // value that needs such a length is kept to detect overlong forms.
  int extra = 0;
  char32_t c = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    c = lead & 0x1F;
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    c = lead & 0x0F;
    smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    c = lead & 0x07;
    smallest = 0x10000;
  } else {
    // A continuation byte in lead position, or a lead of 0xF8 and above, starts no valid sequence.
    return kNoCodePoint;
  }
  for (int i = 0; i < extra; ++i) {
    if (position >= length) {
      return kNoCodePoint;
    }
    const auto next = static_cast<unsigned char>(in[position]);
    if ((next & 0xC0) != 0x80) {
      return kNoCodePoint;
    }
    ++position;
    // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    c = (c << 6) | (next & 0x3F);
  }
  // C0 80, for example, decodes to 0, which is below 0x80 and therefore overlong.
  if (c < smallest || c > 0x10FFFF || IsSurrogate(c)) {
    return kNoCodePoint;
  }
  return c;
}

// Needs room for four bytes and a code point already checked by a reader. The ranges mirror the
// limits in NextFromUtf8.
int EncodeUtf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

int EncodeWide(char32_t c, wchar_t* out) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (c >= 0x10000) {
      // The reverse of the pairing above: 0x1F600 leaves 0xF600, whose top bits 0x3D give 0xD83D
      // and low bits 0x200 give 0xDE00.
      c -= 0x10000;
      out[0] = static_cast<wchar_t>(0xD800 + (c >> 10));
      out[1] = static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
      return 2;
    }
  }
  out[0] = static_cast<wchar_t>(c);
  return 1;
}

// A negative length means terminated text, so the terminator must exist: "abc" gives 4.
template <typename In>
int LengthOf(const In* in, int inLength) {
  if (inLength >= 0) {
    return inLength;
  }
  int length = 0;
  while (in[length] != 0) {
    ++length;
  }
  return length + 1;  // the terminator is converted too
}

// Two passes: measure (and validate), then write if it fits.
template <typename In, typename Out, typename Next, typename Encode>
int Convert(const In* in, int inLength, Out* out, int outSize, Next next, Encode encode) {
  if (in == nullptr || inLength == 0 || inLength < -1 || outSize < 0 ||
      (outSize > 0 && out == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int length = LengthOf(in, inLength);
  // Four units hold the longest encoding, a UTF-8 character from 0x10000 up.
  Out scratch[4];
  int needed = 0;
  for (int position = 0; position < length;) {
    const char32_t c = next(in, length, position);
    if (c == kNoCodePoint) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    needed += encode(c, scratch);
  }
  // A size of 0 asks for the needed length, counted in output units, so the caller can allocate
  // and call again.
  if (outSize == 0) {
    return needed;
  }
  // Checked before anything is written, so a buffer that is too small stays untouched.
  if (needed > outSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  int written = 0;
  // Needs no checks of its own: the first pass validated and measured this same input. The input
  // must therefore not change meanwhile or overlap the output.
  for (int position = 0; position < length;) {
    written += encode(next(in, length, position), out + written);
  }
  return written;
}

}  // namespace

int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR in, int inLength, LPSTR out,
                               int outSize, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
  // UTF-8 takes no default character: the platform refuses one, and so does this layer.
  if (codePage != CP_UTF8 || (flags & ~WC_ERR_INVALID_CHARS) != 0 || defaultChar != nullptr ||
      usedDefaultChar != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // WC_ERR_INVALID_CHARS is accepted but changes nothing, because Convert fails on invalid input
  // with or without it.
  return Convert(in, inLength, out, outSize, NextFromWide, EncodeUtf8);
}

int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR in, int inLength, LPWSTR out,
                               int outSize) {
  if (codePage != CP_UTF8 || (flags & ~MB_ERR_INVALID_CHARS) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Convert(in, inLength, out, outSize, NextFromUtf8, EncodeWide);
}

}  // namespace platform
}  // namespace sonavel
