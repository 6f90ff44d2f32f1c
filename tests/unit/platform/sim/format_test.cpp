/*
 * Checks which formats a client on the simulated speakers accepts, which it answers with a closest
 * match and which it refuses. The fixture opens one client per test and leaves it uninitialised,
 * so the tests can query it freely and try Initialize themselves. Format() builds consistent
 * records, and the refusal cases start from those.
 */
#include "sim_test_support.h"

namespace sonavel::platform::sim::test {
namespace {

// Derives the dependent fields, so that a record is consistent unless a test spoils it: 48000 Hz,
// 2 channels and 16 bits give a block align of 4 and 192000 bytes per second.
WAVEFORMATEX Format(uint16_t tag, uint32_t rate, uint16_t channels, uint16_t bits) {
  WAVEFORMATEX format{};
  format.wFormatTag = tag;
  format.nChannels = channels;
  format.nSamplesPerSec = rate;
  format.wBitsPerSample = bits;
  format.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
  format.nAvgBytesPerSec = rate * format.nBlockAlign;
  return format;
}

class FormatTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    AudioClient(kSpeakersId, &client_);  // 48000/2, 48000/1, 44100/2, 44100/1; mix 48000/2 float
  }
  void TearDown() override {
    // Released before the base class tears down, since a member would otherwise live on until the
    // fixture is destroyed.
    client_.Reset();
    SimTest::TearDown();
  }
  Ref<IAudioClient> client_;
};

TEST_F(FormatTest, AnswersAsTheSharedModeEngine) {
  struct Case {
    const char* what;
    WAVEFORMATEX format;
    HRESULT expected;
    // The two closest fields are read only when S_FALSE is expected; the other cases leave them 0.
    uint32_t closestRate;
    uint16_t closestChannels;
  };
  // This record and the next each break one derived field, so the refusal can be traced to that
  // field alone.
  WAVEFORMATEX badAlign = Format(WAVE_FORMAT_PCM, 48000, 2, 16);
  badAlign.nBlockAlign = 3;
  WAVEFORMATEX badRate = Format(WAVE_FORMAT_PCM, 48000, 2, 16);
  badRate.nAvgBytesPerSec = 1;
  const Case cases[] = {
      {"listed 16-bit", Format(WAVE_FORMAT_PCM, 48000, 2, 16), S_OK, 0, 0},
      {"listed 16-bit mono", Format(WAVE_FORMAT_PCM, 44100, 1, 16), S_OK, 0, 0},
      {"the float mix format", Format(WAVE_FORMAT_IEEE_FLOAT, 48000, 2, 32), S_OK, 0, 0},
      {"unlisted rate", Format(WAVE_FORMAT_PCM, 96000, 2, 16), S_FALSE, 48000, 2},
      {"unlisted rate, mono", Format(WAVE_FORMAT_PCM, 16000, 1, 16), S_FALSE, 44100, 1},
      {"unlisted channels", Format(WAVE_FORMAT_PCM, 44100, 6, 16), S_FALSE, 44100, 2},
      {"24-bit", Format(WAVE_FORMAT_PCM, 48000, 2, 24), S_FALSE, 48000, 2},
      {"float at another rate", Format(WAVE_FORMAT_IEEE_FLOAT, 44100, 2, 32), S_FALSE, 44100, 2},
      {"unknown tag", Format(0x55, 48000, 2, 16), AUDCLNT_E_UNSUPPORTED_FORMAT, 0, 0},
      {"no channels", Format(WAVE_FORMAT_PCM, 48000, 0, 16), AUDCLNT_E_UNSUPPORTED_FORMAT, 0, 0},
      {"12-bit", Format(WAVE_FORMAT_PCM, 48000, 2, 12), AUDCLNT_E_UNSUPPORTED_FORMAT, 0, 0},
      {"bad block align", badAlign, AUDCLNT_E_UNSUPPORTED_FORMAT, 0, 0},
      {"bad byte rate", badRate, AUDCLNT_E_UNSUPPORTED_FORMAT, 0, 0},
  };
  for (const Case& c : cases) {
    // Starts as a junk non-null value, so a null afterwards must have been written by the call.
    WAVEFORMATEX* closest = reinterpret_cast<WAVEFORMATEX*>(1);
    EXPECT_EQ(client_->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &c.format, &closest), c.expected)
        << c.what;
    if (c.expected != S_FALSE) {
      EXPECT_EQ(closest, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(closest, nullptr) << c.what;
    EXPECT_EQ(closest->wFormatTag, WAVE_FORMAT_PCM) << c.what;
    EXPECT_EQ(closest->wBitsPerSample, 16) << c.what;
    EXPECT_EQ(closest->nSamplesPerSec, c.closestRate) << c.what;
    EXPECT_EQ(closest->nChannels, c.closestChannels) << c.what;
    // The suggested record is the caller's to free.
    CoTaskMemFree(closest);
  }
}

TEST_F(FormatTest, InitializeTakesOnlyExactlySupportedFormats) {
  const WAVEFORMATEX unlisted = Format(WAVE_FORMAT_PCM, 96000, 2, 16);
  // IsFormatSupported answers this format with a suggestion, but Initialize has no way to offer
  // one and fails.
  EXPECT_EQ(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &unlisted, nullptr),
            AUDCLNT_E_UNSUPPORTED_FORMAT);
  const WAVEFORMATEX listed = Pcm16(44100, 1);
  EXPECT_EQ(client_->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, 0, 0, 0, &listed, nullptr),
            AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED);
  // The two refusals above must leave the client uninitialised, or this call could not succeed.
  EXPECT_EQ(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &listed, nullptr), S_OK);
}

TEST_F(FormatTest, MixFormatIsExtensibleFloat) {
  WAVEFORMATEX* mix = nullptr;
  ASSERT_EQ(client_->GetMixFormat(&mix), S_OK);
  EXPECT_EQ(mix->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  // 22 bytes is what WAVEFORMATEXTENSIBLE adds to WAVEFORMATEX, which makes the cast below valid.
  EXPECT_EQ(mix->cbSize, 22);
  EXPECT_EQ(mix->nSamplesPerSec, 48000u);
  EXPECT_EQ(mix->nChannels, 2);
  EXPECT_EQ(mix->wBitsPerSample, 32);
  EXPECT_EQ(mix->nBlockAlign, 8);
  const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mix);
  // For wave sub-formats the first field of the GUID holds the plain format tag.
  EXPECT_EQ(extensible->SubFormat.Data1, WAVE_FORMAT_IEEE_FLOAT);
  // Front left (1) and front right (2) together give 3.
  EXPECT_EQ(extensible->dwChannelMask, 3u);
  // The record it hands out is a format it supports.
  WAVEFORMATEX* closest = nullptr;
  EXPECT_EQ(client_->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, mix, &closest), S_OK);
  CoTaskMemFree(mix);
}

}  // namespace
}  // namespace sonavel::platform::sim::test
