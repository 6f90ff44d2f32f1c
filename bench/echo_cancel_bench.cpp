// Echo cancelling on the simulated room: the voice-capture DMO stand-in records a microphone
// that hears far-end speech (espeak-ng) through an echo path, and the bench prints the echo
// return loss enhancement (ERLE) over time, after the path's delay grows, with a drifting
// microphone clock, during double talk, and the cost per 10 ms frame, for one or more lengths
// of the canceller's filter in interleaved rounds. Real time: about 2.5 minutes per length and
// round; --lengths-alone times libspeexdsp's canceller alone at each length, interleaved frame
// by frame. Usage: echo_cancel_bench [--quick] [--busy | --sleep] [--dmo-alone]
// [--lengths-alone] [--filter-ms 200,180,160] [--rounds N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <speex/speex_echo.h>

#include "platform/core_audio/backend.h"
#include "platform/dmo/dmo.h"
#include "platform/dmo/echo_canceller.h"
#include "platform/dmo/residual_echo_suppressor.h"
#include "platform/dmo/sinc_resampler.h"
#include "platform/sim/sim_backend.h"
#include "platform/sim/sim_engine.h"
#include "platform/sim/sim_room.h"

namespace {

using namespace sonavel::platform;

constexpr double kNoiseDbfs = -50.0;
constexpr double kTalkFrom = 20.0;
constexpr double kTalkTo = 26.0;

// 16-bit mono samples of a WAV file made by espeak-ng (its own rate).
bool Speak(const std::string& text, const std::string& voice, std::vector<int16_t>* samples,
           uint32_t* rate) {
  const std::string path = "/tmp/sonavel_echo_bench_" + voice + ".wav";
  // Fixed arguments only: the text and voice are this program's own.
  const std::string command =
      "espeak-ng -v " + voice + " -s 150 -w " + path + " \"" + text + "\" >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    return false;
  }
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return false;
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  std::fclose(file);
  std::remove(path.c_str());
  if (bytes.size() < 44) {
    return false;
  }
  std::memcpy(rate, &bytes[24], 4);
  // The data chunk (espeak-ng writes a plain 44-byte header).
  samples->resize((bytes.size() - 44) / 2);
  std::memcpy(samples->data(), &bytes[44], samples->size() * 2);
  return true;
}

// Sentences with pauses between them, as a far end talks, repeated to `seconds`; stereo.
std::vector<int16_t> Talk(const std::vector<int16_t>& speech, uint32_t rate, double seconds,
                          double pause) {
  std::vector<int16_t> out;
  const size_t total = static_cast<size_t>(seconds * rate);
  while (out.size() / 2 < total) {
    for (int16_t s : speech) {
      out.push_back(s);
      out.push_back(s);
    }
    out.resize(out.size() + static_cast<size_t>(pause * rate) * 2, 0);
  }
  out.resize(total * 2);
  return out;
}

class Buffer final : public IMediaBuffer {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE SetLength(DWORD length) override {
    if (length > sizeof data_) {
      return E_INVALIDARG;
    }
    length_ = length;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* length) override {
    *length = sizeof data_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** data, DWORD* length) override {
    *data = data_;
    *length = length_;
    return S_OK;
  }
  BYTE data_[320];
  DWORD length_ = 0;
};

struct Scenario {
  const char* name;
  double ppm = 0.0;
  bool drift = true;
  bool suppression = true;
  double delayJumpAt = -1.0;  // seconds; the path grows by 30 ms
  bool talker = false;
  double echoGainDb = -6.0;  // -120: a room without echo, for the talker's own level
  double seconds = 30.0;
};

// How the polling thread waits the 5 ms between polls. Sleeping is what the device's thread
// does; busy, it spins, so that the processor never idles between frames: on a virtual machine
// an idle processor may come back slower (a lower clock, another physical core, cold caches).
// Alternating (the default) switches every second, so that both are measured in one run, in the
// same moments, and their difference is what the return from idle adds.
enum class Poll { kSleeping, kBusy, kAlternating };
Poll g_poll = Poll::kAlternating;
// Off (--dmo-alone): no bare canceller runs beside the DMO, whose frames then have the
// processor's caches to themselves, as in a host.
bool g_bareAlongside = true;
constexpr int kSleeping = 0;
constexpr int kBusy = 1;
const char* const kPollNames[2] = {"sleeping poll", "warm core (busy poll)"};

int PollKind(double seconds) {
  switch (g_poll) {
    case Poll::kSleeping:
      return kSleeping;
    case Poll::kBusy:
      return kBusy;
    case Poll::kAlternating:
      break;
  }
  return static_cast<int>(seconds) % 2 == 1 ? kBusy : kSleeping;
}

void WaitForNextPoll(int kind) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
  if (kind == kSleeping) {
    std::this_thread::sleep_until(until);
    return;
  }
  while (std::chrono::steady_clock::now() < until) {
  }
}

double Median(std::vector<double> values) {
  if (values.empty()) {
    return NAN;
  }
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2),
                   values.end());
  return values[values.size() / 2];
}

// Medians of a frame's cost, for one kind of poll (microseconds).
struct Cost {
  double whole = NAN;       // the whole DMO's own work
  double canceller = NAN;   // of it, the canceller's calls (filter and suppressor)
  double own = NAN;         // of it, the rest: streams, alignment, conversions, rings
  double speexAlone = NAN;  // libspeexdsp's canceller alone, in the same polls
  double suppressorAlone = NAN;
  size_t frames = 0;
};

struct Result {
  std::vector<float> mic;  // 16 kHz, aligned with out
  std::vector<float> out;  // 16 kHz
  Cost cost[2];            // [kSleeping], [kBusy]
  double processOutputMicroseconds = 0.0;
  double cancellerDelayMs = 0.0;  // the canceller's chain, measured (BareCanceller)
  testing::VoiceCaptureStatistics stats;
};

// libspeexdsp's canceller alone with the DMO's settings and, after it, the residual echo
// suppressor alone, each timed on its own, fed frames like the DMO's (the far end at 16 kHz, and
// a microphone hearing it through a room like the simulated one: 40 ms, a direct path and 400
// reflections decaying 60 dB over 250 ms, -6 dB, noise at -50 dBFS), one frame for each frame
// the DMO makes, on the same thread and in the same polls, so that both see the same machine.
class BareCanceller {
 public:
  BareCanceller(const std::vector<int16_t>& farStereo, uint32_t rate, bool suppression,
                size_t filterLength, double seconds)
      : suppression_(suppression),
        filterLength_(filterLength),
        echo_(speex_echo_state_init(static_cast<int>(kFrame), static_cast<int>(filterLength))) {
    int speexRate = static_cast<int>(dmo::EchoCanceller::kRate);
    speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &speexRate);
    if (suppression) {
      suppressor_ = std::make_unique<dmo::ResidualEchoSuppressor>();
    }
    std::vector<float> mono;
    for (size_t i = 0; i + 1 < farStereo.size(); i += 2) {
      mono.push_back((farStereo[i] + farStereo[i + 1]) / 65536.0f);
    }
    sonavel::platform::dmo::SincResampler resampler(rate, 16000, mono.size() / double(rate) + 1);
    resampler.Push(mono.data(), mono.size());
    const double step = rate / 16000.0;
    std::vector<float> far16(std::min(static_cast<size_t>((mono.size() - 100) / step),
                                      static_cast<size_t>((seconds + 1.0) * 16000)));
    resampler.Read(resampler.Oldest(), step, far16.data(), far16.size());
    std::mt19937 random(7);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::uniform_real_distribution<double> when(0.5, 300.0);
    std::vector<size_t> offsets{640};
    std::vector<float> gains{1.0f};
    for (int i = 0; i < 400; ++i) {
      const double ms = when(random);
      offsets.push_back(640 + static_cast<size_t>(ms * 16.0));
      gains.push_back(static_cast<float>(std::exp(-6.9078 * ms / 250.0) * 0.25 * gauss(random)));
    }
    double energy = 0.0;
    for (float g : gains) {
      energy += static_cast<double>(g) * g;
    }
    for (float& g : gains) {
      g = static_cast<float>(g * 0.5 / std::sqrt(energy));
    }
    std::vector<float> mic(far16.size());
    for (size_t t = 0; t < offsets.size(); ++t) {
      for (size_t i = offsets[t]; i < mic.size(); ++i) {
        mic[i] += gains[t] * far16[i - offsets[t]];
      }
    }
    const float noise = static_cast<float>(std::pow(10.0, kNoiseDbfs / 20.0));
    for (size_t i = 0; i < far16.size(); ++i) {
      reference_.push_back(static_cast<int16_t>(far16[i] * 32767.0f));
      microphone_.push_back(static_cast<int16_t>(
          std::clamp((mic[i] + noise * gauss(random)) * 32767.0f, -32768.0f, 32767.0f)));
    }
  }
  ~BareCanceller() { speex_echo_state_destroy(echo_); }
  BareCanceller(const BareCanceller&) = delete;
  BareCanceller& operator=(const BareCanceller&) = delete;

  // One frame, in a poll of the given kind.
  void Frame(int kind) {
    if ((next_ + 1) * kFrame > reference_.size()) {
      next_ = 0;
    }
    const int16_t* microphone = &microphone_[next_ * kFrame];
    int16_t linear[kFrame];
    int16_t out[kFrame];
    const auto t0 = std::chrono::steady_clock::now();
    speex_echo_cancellation(echo_, microphone, &reference_[next_ * kFrame], linear);
    const auto t1 = std::chrono::steady_clock::now();
    speexCosts_[kind].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    if (suppressor_) {
      suppressor_->Process(microphone, linear, out);
      suppressorCosts_[kind].push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t1).count());
    }
    ++next_;
  }
  // The lag at which the DMO's canceller, given no reference, puts out this microphone: the
  // delay its chain adds to the signal, measured, beside what it reports.
  double DelayMs() const {
    dmo::EchoCanceller canceller(suppression_, false, filterLength_);
    std::vector<int16_t> out(std::min<size_t>(microphone_.size() / kFrame, 300) * kFrame);
    for (size_t at = 0; at < out.size(); at += kFrame) {
      canceller.PassThrough(&microphone_[at], &out[at]);
    }
    constexpr size_t kLatest = 480;  // 30 ms
    double best = -1.0;
    size_t bestLag = 0;
    for (size_t lag = 0; lag <= kLatest; ++lag) {
      double sum = 0.0;
      for (size_t i = kLatest; i < out.size(); ++i) {
        sum += static_cast<double>(out[i]) * microphone_[i - lag];
      }
      if (sum > best) {
        best = sum;
        bestLag = lag;
      }
    }
    return static_cast<double>(bestLag) / 16.0;
  }
  double SpeexMicroseconds(int kind) const { return Median(speexCosts_[kind]); }
  double SuppressorMicroseconds(int kind) const { return Median(suppressorCosts_[kind]); }

 private:
  static constexpr size_t kFrame = dmo::EchoCanceller::kFrame;
  bool suppression_;
  size_t filterLength_;
  SpeexEchoState* echo_;
  std::unique_ptr<dmo::ResidualEchoSuppressor> suppressor_;
  std::vector<int16_t> reference_;
  std::vector<int16_t> microphone_;
  size_t next_ = 0;
  std::vector<double> speexCosts_[2];
  std::vector<double> suppressorCosts_[2];
};

std::vector<float> To16k(const std::vector<int16_t>& stereo48k) {
  std::vector<float> mono;
  for (size_t i = 0; i + 1 < stereo48k.size(); i += 2) {
    mono.push_back((stereo48k[i] + stereo48k[i + 1]) / 65536.0f);
  }
  sonavel::platform::dmo::SincResampler resampler(48000, 16000, mono.size() / 48000.0 + 1.0);
  resampler.Push(mono.data(), mono.size());
  std::vector<float> out(static_cast<size_t>((mono.size() - 100) / 3.0));
  // The DMO reads its microphone from the same first position (less what it skips at the start).
  resampler.Read(resampler.Oldest(), 3.0, out.data(), out.size());
  return out;
}

// The polling thread's 5 ms between polls. Sleeping is what the device's thread does; with
// --busy the thread spins instead, so the processor never idles between frames: on a virtual
// machine an idle processor may come back slower (a lower clock, another physical core, cold

bool Run(const Scenario& scenario, int filterMs, const std::vector<int16_t>& far,
         const std::vector<int16_t>& near, uint32_t speechRate, Result* result) {
  sim::Engine().Reset();
  sim::RoomConfig room;
  room.renderId = sim::kSpeakersId;
  room.echoDelayMs = 40.0;
  room.rt60Ms = 250.0;
  room.echoGainDb = scenario.echoGainDb;
  room.noiseDbfs = kNoiseDbfs;
  room.clockPpm = scenario.ppm;
  sim::SetRoom(sim::kMicrophoneId, room);
  sim::Engine().TapOutput(sim::kMicrophoneId, static_cast<size_t>(48000 * (scenario.seconds + 2)));
  sim::Engine().Play(sim::kSpeakersId, sim::PcmVector(far, speechRate, 2, true));
  testing::SetDriftCorrection(scenario.drift);
  testing::SetEchoFilterMilliseconds(filterMs);

  IMediaObject* dmo = nullptr;
  IDmoPropertyStore* store = nullptr;
  CoCreateInstance(CLSID_CWMAudioAEC, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject,
                   reinterpret_cast<void**>(&dmo));
  if (dmo == nullptr) {
    return false;
  }
  dmo->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store));
  auto setInt = [store](const PROPERTYKEY& key, LONG value) {
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    store->SetValue(key, v);
  };
  setInt(MFPKEY_WMAAECMA_DEVICE_INDEXES, 0);
  setInt(MFPKEY_WMAAECMA_FEATR_NS, 0);
  setInt(MFPKEY_WMAAECMA_FEATR_AES, scenario.suppression ? 1 : 0);
  DMO_MEDIA_TYPE type;
  MoInitMediaType(&type, sizeof(WAVEFORMATEX));
  type.majortype = MEDIATYPE_Audio;
  type.subtype = MEDIASUBTYPE_PCM;
  type.formattype = FORMAT_WaveFormatEx;
  auto* format = reinterpret_cast<WAVEFORMATEX*>(type.pbFormat);
  *format = WAVEFORMATEX{WAVE_FORMAT_PCM, 1, 16000, 32000, 2, 16, 0};
  dmo->SetOutputType(0, &type, 0);
  MoFreeMediaType(&type);
  if (FAILED(dmo->AllocateStreamingResources())) {
    return false;
  }

  const size_t filterLength = static_cast<size_t>(filterMs) * 16;
  BareCanceller bare(far, speechRate, scenario.suppression, filterLength, scenario.seconds);
  size_t bareOwed = 0;
  uint64_t loops = 0;
  Buffer buffer;
  std::vector<int16_t> out;
  std::vector<int8_t> frameKinds;  // the kind of poll that made each frame
  double processSeconds = 0.0;
  bool jumped = false;
  bool talking = false;
  sim::PlayerHandle talker = sim::kNoPlayer;
  const size_t wanted = static_cast<size_t>(scenario.seconds * 16000);
  while (out.size() < wanted) {
    const double now = out.size() / 16000.0;
    const int kind = PollKind(now);
    WaitForNextPoll(kind);
    if (scenario.delayJumpAt >= 0.0 && !jumped && now >= scenario.delayJumpAt) {
      sim::SetEchoDelay(sim::kMicrophoneId, 70.0);
      jumped = true;
    }
    if (scenario.talker && !talking && now >= kTalkFrom) {
      talker = sim::Engine().Play(sim::kMicrophoneId, sim::PcmVector(near, speechRate, 2));
      talking = true;
    }
    if (talking && talker != sim::kNoPlayer && now >= kTalkTo) {
      sim::Engine().Stop(talker);
      talker = sim::kNoPlayer;
    }
    // The bare canceller's frames run before the DMO's in one loop and after them in the next,
    // so that neither always finds the caches warmed by the other.
    const bool bareFirst = (++loops % 2) == 0;
    for (; g_bareAlongside && bareFirst && bareOwed > 0; --bareOwed) {
      bare.Frame(kind);
    }
    DMO_OUTPUT_DATA_BUFFER record{&buffer, 0, 0, 0};
    const size_t before = out.size();
    do {
      DWORD status = 0;
      const auto t0 = std::chrono::steady_clock::now();
      if (FAILED(dmo->ProcessOutput(0, 1, &record, &status))) {
        return false;
      }
      processSeconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      for (DWORD i = 0; i < buffer.length_; i += 2) {
        int16_t s;
        std::memcpy(&s, &buffer.data_[i], 2);
        out.push_back(s);
      }
      buffer.length_ = 0;
    } while ((record.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE) != 0);
    const size_t made = (out.size() - before) / 160;
    frameKinds.insert(frameKinds.end(), made, static_cast<int8_t>(kind));
    bareOwed += made;
    for (; g_bareAlongside && !bareFirst && bareOwed > 0; --bareOwed) {
      bare.Frame(kind);
    }
  }
  result->cancellerDelayMs = bare.DelayMs();
  testing::GetVoiceCaptureStatistics(dmo, &result->stats);
  std::vector<testing::FrameCost> costs;
  testing::GetVoiceCaptureFrameCosts(dmo, &costs);
  dmo->FreeStreamingResources();
  store->Release();
  dmo->Release();
  testing::SetDriftCorrection(true);
  testing::SetEchoFilterMilliseconds(0);

  // Each frame's cost goes with the kind of poll that made it (the last frames made are the
  // last costs; a frame the DMO made and nobody took would shift them, and there are none).
  const size_t first = frameKinds.size() - std::min(frameKinds.size(), costs.size());
  for (int kind : {kSleeping, kBusy}) {
    std::vector<double> whole;
    std::vector<double> canceller;
    std::vector<double> own;
    for (size_t i = 0; i < costs.size() && first + i < frameKinds.size(); ++i) {
      if (frameKinds[first + i] == kind) {
        whole.push_back(costs[i].wholeMicroseconds);
        canceller.push_back(costs[i].cancellerMicroseconds);
        own.push_back(costs[i].wholeMicroseconds - costs[i].cancellerMicroseconds);
      }
    }
    Cost& cost = result->cost[kind];
    cost.frames = whole.size();
    cost.whole = Median(whole);
    cost.canceller = Median(canceller);
    cost.own = Median(own);
    cost.speexAlone = bare.SpeexMicroseconds(kind);
    cost.suppressorAlone = bare.SuppressorMicroseconds(kind);
  }

  result->mic = To16k(sim::Engine().TappedOutput(sim::kMicrophoneId));
  // The DMO's first frame starts this much into the microphone's input.
  const auto skipped =
      static_cast<size_t>(std::lround(result->stats.skippedAtStartMilliseconds * 16));
  result->mic.erase(result->mic.begin(), result->mic.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                   skipped, result->mic.size())));
  result->out.clear();
  for (int16_t s : out) {
    result->out.push_back(s / 32768.0f);
  }
  result->processOutputMicroseconds =
      processSeconds * 1e6 / std::max<uint64_t>(result->stats.framesOut, 1);
  return true;
}

double Db(double energy) {
  return 10.0 * std::log10(energy + 1e-30);
}

// ERLE over far-end-only frames (160 samples) in [from, to) seconds whose echo stands 10 dB
// above the noise; NaN when there are none.
double Erle(const Result& r, double from, double to, bool skipTalk = true) {
  const double noiseFrame = std::pow(10.0, kNoiseDbfs / 10.0) * 160;
  double mic = 0.0;
  double out = 0.0;
  int frames = 0;
  for (size_t f = static_cast<size_t>(from * 100); f < static_cast<size_t>(to * 100); ++f) {
    if (skipTalk && f >= kTalkFrom * 100 - 10 && f < kTalkTo * 100 + 50) {
      continue;
    }
    double m = 0.0;
    double o = 0.0;
    for (size_t i = f * 160; i < (f + 1) * 160 && i < r.mic.size() && i < r.out.size(); ++i) {
      m += static_cast<double>(r.mic[i]) * r.mic[i];
      o += static_cast<double>(r.out[i]) * r.out[i];
    }
    if (m >= 10.0 * noiseFrame) {
      mic += m;
      out += o;
      ++frames;
    }
  }
  return frames == 0 ? NAN : Db(mic) - Db(out);
}

// First time from `after` at which the ERLE over a 0.5 s window reaches `target`.
double TimeTo(const Result& r, double after, double target, double limit) {
  for (double t = after; t + 0.5 <= limit; t += 0.1) {
    const double e = Erle(r, t, t + 0.5);
    if (!std::isnan(e) && e >= target) {
      return t + 0.5 - after;
    }
  }
  return NAN;
}

void PrintCost(const char* what, const Result& r) {
  for (int kind : {kBusy, kSleeping}) {
    const Cost& c = r.cost[kind];
    if (c.frames == 0) {
      continue;
    }
    char alone[160] = "";
    if (!std::isnan(c.speexAlone)) {
      std::snprintf(alone, sizeof alone,
                    "; in the same polls libspeexdsp's canceller alone %.1f us", c.speexAlone);
    }
    if (!std::isnan(c.suppressorAlone)) {
      const size_t used = std::strlen(alone);
      std::snprintf(alone + used, sizeof alone - used, ", the suppressor alone %.1f us",
                    c.suppressorAlone);
    }
    std::printf(
        "  cost, %s, %s: %.1f us per frame (median of %zu, the whole DMO): %.1f us in the "
        "canceller's calls, %.1f us the DMO's own work%s\n",
        what, kPollNames[kind], c.whole, c.frames, c.canceller, c.own, alone);
  }
  std::printf(
      "  ProcessOutput %.1f us per frame (mean, with the engine's calls); frames without "
      "reference %llu of %llu\n",
      r.processOutputMicroseconds, static_cast<unsigned long long>(r.stats.framesWithoutReference),
      static_cast<unsigned long long>(r.stats.framesOut));
}

// What one round gives for one filter length.
struct Figures {
  double steadyErle = NAN;
  double timeTo20 = NAN;
  double doubleTalkDb = NAN;
  double linearErle = NAN;
  double jumpBack = NAN;
  double jumpErle = NAN;
  double driftErle = NAN;
  double driftPpm = NAN;
  double uncorrectedErle = NAN;
  double latencyMs = NAN;
  Cost cost[2];
  Cost linearCost[2];
};

Figures RunAll(int filterMs, bool quick, bool uncorrected, const std::vector<int16_t>& far,
               const std::vector<int16_t>& near, uint32_t rate) {
  Figures f;
  const double seconds = quick ? 12.0 : 30.0;
  Scenario steady{"steady, with suppression"};
  steady.seconds = seconds;
  steady.talker = !quick;
  Result r;
  if (!Run(steady, filterMs, far, near, rate, &r)) {
    std::fprintf(stderr, "echo_cancel_bench: the DMO did not run\n");
    return f;
  }
  f.steadyErle = Erle(r, 10.0, std::min(20.0, seconds));
  f.timeTo20 = TimeTo(r, 0.0, 20.0, seconds);
  std::printf("  %-34s steady ERLE %5.1f dB (10-20 s), 20 dB after %.1f s\n", steady.name,
              f.steadyErle, f.timeTo20);
  if (steady.talker) {
    // The talker's level in the output during double talk (20-26 s) against its level in the
    // output of the same run in a room without echo: the difference is what the canceller
    // takes from the near end (or, if positive, the echo it leaves).
    Scenario quiet = steady;
    quiet.name = "no echo";
    quiet.echoGainDb = -120.0;
    Result q;
    if (Run(quiet, filterMs, far, near, rate, &q)) {
      double withEcho = 0.0;
      double withoutEcho = 0.0;
      for (size_t i = static_cast<size_t>(kTalkFrom * 16000);
           i < kTalkTo * 16000 && i < r.out.size() && i < q.out.size(); ++i) {
        withEcho += static_cast<double>(r.out[i]) * r.out[i];
        withoutEcho += static_cast<double>(q.out[i]) * q.out[i];
      }
      // And what the DMO does to the talker by itself: its output against its microphone in
      // the room without echo.
      double heard = 0.0;
      for (size_t i = static_cast<size_t>(kTalkFrom * 16000);
           i < kTalkTo * 16000 && i < q.mic.size() && i < q.out.size(); ++i) {
        heard += static_cast<double>(q.mic[i]) * q.mic[i];
      }
      f.doubleTalkDb = Db(withEcho) - Db(withoutEcho);
      std::printf(
          "  %-34s near-end level %+.1f dB against the same talker without echo (20-26 s); "
          "without echo %+.1f dB against the microphone\n",
          "double talk", f.doubleTalkDb, Db(withoutEcho) - Db(heard));
    }
  }
  PrintCost("with suppression", r);
  f.cost[kSleeping] = r.cost[kSleeping];
  f.cost[kBusy] = r.cost[kBusy];
  f.latencyMs = r.stats.signalDelayMilliseconds + r.stats.lookAheadMilliseconds +
                r.stats.longestWaitMilliseconds;
  std::printf(
      "  %-34s %.1f ms: the canceller's delay %.1f ms (measured %.1f ms), interpolator "
      "look-ahead %.2f ms, longest wait for the reference %.1f ms; a frame's last sample is "
      "%.1f ms old when it is made (median, with the 5 ms polling)\n",
      "added latency", f.latencyMs, r.stats.signalDelayMilliseconds, r.cancellerDelayMs,
      r.stats.lookAheadMilliseconds, r.stats.longestWaitMilliseconds, r.stats.frameAgeMilliseconds);

  Scenario linear{"linear canceller alone"};
  linear.suppression = false;
  linear.seconds = quick ? 12.0 : 20.0;
  if (Run(linear, filterMs, far, near, rate, &r)) {
    f.linearErle = Erle(r, 10.0, linear.seconds);
    std::printf("  %-34s steady ERLE %5.1f dB (10-20 s)\n", linear.name, f.linearErle);
    PrintCost("linear alone", r);
    f.linearCost[kSleeping] = r.cost[kSleeping];
    f.linearCost[kBusy] = r.cost[kBusy];
  }
  Scenario jump{"delay grows by 30 ms at 10 s"};
  jump.delayJumpAt = 10.0;
  jump.seconds = 20.0;
  if (Run(jump, filterMs, far, near, rate, &r)) {
    f.jumpBack = TimeTo(r, 10.0, 20.0, 20.0);
    f.jumpErle = Erle(r, 15.0, 20.0);
    std::printf("  %-34s back to 20 dB after %.1f s; ERLE 15-20 s %5.1f dB\n", jump.name,
                f.jumpBack, f.jumpErle);
  }
  for (const bool drift : {true, false}) {
    if (!drift && !uncorrected) {
      continue;
    }
    Scenario fast{drift ? "microphone +100 ppm" : "microphone +100 ppm, no correction"};
    fast.ppm = 100.0;
    fast.drift = drift;
    fast.seconds = quick ? 12.0 : 30.0;
    if (Run(fast, filterMs, far, near, rate, &r)) {
      const double erle = Erle(r, fast.seconds - 10.0, fast.seconds);
      (drift ? f.driftErle : f.uncorrectedErle) = erle;
      if (drift) {
        f.driftPpm = r.stats.microphoneRatePpm;
      }
      std::printf("  %-34s steady ERLE %5.1f dB (%.0f-%.0f s), estimated %+.1f ppm\n", fast.name,
                  erle, fast.seconds - 10.0, fast.seconds, r.stats.microphoneRatePpm);
    }
  }
  return f;
}

// libspeexdsp's canceller alone at every length, one frame of each for every 10 ms in rotating
// order, with the suppressor after it, for `seconds`: the lengths' costs in the same moments,
// which the DMO's runs, one length after another, cannot give on a host whose speed wanders.
void CompareLengthsAlone(const std::vector<int>& lengths, double seconds,
                         const std::vector<int16_t>& far, uint32_t rate) {
  std::vector<std::unique_ptr<BareCanceller>> bare;
  for (int ms : lengths) {
    bare.push_back(
        std::make_unique<BareCanceller>(far, rate, true, static_cast<size_t>(ms) * 16, seconds));
  }
  const auto start = std::chrono::steady_clock::now();
  for (size_t poll = 0;; ++poll) {
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (now >= seconds) {
      break;
    }
    const int kind = PollKind(now);
    WaitForNextPoll(kind);
    if (poll % 2 == 0) {
      for (size_t n = 0; n < bare.size(); ++n) {
        bare[(n + poll / 2) % bare.size()]->Frame(kind);
      }
    }
  }
  std::printf("libspeexdsp's canceller alone, the lengths interleaved frame by frame, %.0f s:\n",
              seconds);
  for (int kind : {kBusy, kSleeping}) {
    for (size_t n = 0; n < bare.size(); ++n) {
      const double speex = bare[n]->SpeexMicroseconds(kind);
      if (std::isnan(speex)) {
        continue;
      }
      std::printf("  %-22s %d ms: %.1f us (%.2f of %d ms's), the suppressor after it %.1f us\n",
                  kPollNames[kind], lengths[n], speex, speex / bare[0]->SpeexMicroseconds(kind),
                  lengths[0], bare[n]->SuppressorMicroseconds(kind));
    }
  }
}

std::vector<int> ParseLengths(const char* list) {
  std::vector<int> lengths;
  for (const char* at = list; *at != '\0';) {
    char* end = nullptr;
    const long ms = std::strtol(at, &end, 10);
    if (end == at || ms < 10 || ms > 1000) {
      return {};
    }
    lengths.push_back(static_cast<int>(ms));
    at = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') {
      return {};
    }
  }
  return lengths;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  bool lengthsAlone = false;
  int rounds = 1;
  std::vector<int> lengths = {
      static_cast<int>(dmo::EchoCanceller::kFilterLength * 1000 / dmo::EchoCanceller::kRate)};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--busy") {
      g_poll = Poll::kBusy;
    } else if (arg == "--sleep") {
      g_poll = Poll::kSleeping;
    } else if (arg == "--dmo-alone") {
      g_bareAlongside = false;
    } else if (arg == "--lengths-alone") {
      lengthsAlone = true;
    } else if (arg == "--filter-ms" && i + 1 < argc) {
      lengths = ParseLengths(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      lengths.clear();
    }
    if (lengths.empty() || rounds < 1) {
      std::fprintf(stderr,
                   "usage: echo_cancel_bench [--quick] [--busy | --sleep] [--dmo-alone] "
                   "[--lengths-alone] [--filter-ms 200,180,160] [--rounds N]\n");
      return 2;
    }
  }
  InstallAudioBackend(sim::CreateSimBackend());
  std::vector<int16_t> farSpeech;
  std::vector<int16_t> nearSpeech;
  uint32_t rate = 0;
  uint32_t nearRate = 0;
  if (!Speak("The quick brown fox jumps over the lazy dog. Please call me back when you are "
             "free, we need to talk about the plans for next week.",
             "en-us", &farSpeech, &rate) ||
      !Speak("Hello, can you hear me? I think the line is clear now, go ahead and start.", "en-gb",
             &nearSpeech, &nearRate) ||
      rate != nearRate) {
    std::fprintf(stderr, "echo_cancel_bench: espeak-ng is needed (apt-get install espeak-ng)\n");
    return 1;
  }
  // Far end -12 dBFS peak-ish level as espeak-ng makes it; the talker at the microphone -6 dB.
  const std::vector<int16_t> far = Talk(farSpeech, rate, 40.0, 0.7);
  std::vector<int16_t> near;
  for (int16_t s : nearSpeech) {
    near.push_back(static_cast<int16_t>(s / 2));
    near.push_back(static_cast<int16_t>(s / 2));
  }

  std::printf("echo path 40 ms, RT60 250 ms, -6 dB; noise %.0f dBFS; 16 kHz, 10 ms frames; %s\n",
              kNoiseDbfs,
              g_poll == Poll::kAlternating ? "polls alternate between sleeping and busy each second"
                                           : kPollNames[g_poll == Poll::kBusy ? kBusy : kSleeping]);
  if (lengthsAlone) {
    CompareLengthsAlone(lengths, quick ? 12.0 : 30.0, far, rate);
    return 0;
  }
  // Rounds interleave the lengths, each round starting one further along, so that no length
  // always runs first or in the same minutes.
  std::vector<std::vector<Figures>> figures(lengths.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t n = 0; n < lengths.size(); ++n) {
      const size_t which = (n + static_cast<size_t>(round)) % lengths.size();
      std::printf("round %d, filter %d ms:\n", round + 1, lengths[which]);
      std::fflush(stdout);
      figures[which].push_back(RunAll(lengths[which], quick, round == 0, far, near, rate));
      std::fflush(stdout);
    }
  }
  sim::Engine().Reset();

  // Side by side: every figure for every length, one value per round.
  struct Row {
    const char* label;
    const char* format;
    double (*value)(const Figures&);
  };
  const Row rows[] = {
      {"steady ERLE, suppression (dB)", "%.1f", [](const Figures& f) { return f.steadyErle; }},
      {"steady ERLE, linear (dB)", "%.1f", [](const Figures& f) { return f.linearErle; }},
      {"20 dB after the start (s)", "%.1f", [](const Figures& f) { return f.timeTo20; }},
      {"20 dB after +30 ms (s)", "%.1f", [](const Figures& f) { return f.jumpBack; }},
      {"ERLE 15-20 s after +30 ms (dB)", "%.1f", [](const Figures& f) { return f.jumpErle; }},
      {"+100 ppm, steady ERLE (dB)", "%.1f", [](const Figures& f) { return f.driftErle; }},
      {"+100 ppm estimated (ppm)", "%+.1f", [](const Figures& f) { return f.driftPpm; }},
      {"+100 ppm uncorrected (dB)", "%.1f", [](const Figures& f) { return f.uncorrectedErle; }},
      {"double talk, near end (dB)", "%+.1f", [](const Figures& f) { return f.doubleTalkDb; }},
      {"added latency (ms)", "%.1f", [](const Figures& f) { return f.latencyMs; }},
      {"cost, warm core (us)", "%.1f", [](const Figures& f) { return f.cost[kBusy].whole; }},
      {"  of it the canceller (us)", "%.1f",
       [](const Figures& f) { return f.cost[kBusy].canceller; }},
      {"  of it the DMO's own (us)", "%.1f", [](const Figures& f) { return f.cost[kBusy].own; }},
      {"  libspeexdsp alone (us)", "%.1f",
       [](const Figures& f) { return f.cost[kBusy].speexAlone; }},
      {"  suppressor alone (us)", "%.1f",
       [](const Figures& f) { return f.cost[kBusy].suppressorAlone; }},
      {"cost, sleeping poll (us)", "%.1f",
       [](const Figures& f) { return f.cost[kSleeping].whole; }},
      {"  of it the canceller (us)", "%.1f",
       [](const Figures& f) { return f.cost[kSleeping].canceller; }},
      {"  of it the DMO's own (us)", "%.1f",
       [](const Figures& f) { return f.cost[kSleeping].own; }},
      {"  libspeexdsp alone (us)", "%.1f",
       [](const Figures& f) { return f.cost[kSleeping].speexAlone; }},
      {"linear alone, warm core (us)", "%.1f",
       [](const Figures& f) { return f.linearCost[kBusy].whole; }},
      {"linear alone, sleeping (us)", "%.1f",
       [](const Figures& f) { return f.linearCost[kSleeping].whole; }},
  };
  std::printf("\nside by side, one value per round:\n| %-31s |", "figure");
  for (int ms : lengths) {
    std::printf(" %d ms |", ms);
  }
  std::printf("\n|---|");
  for (size_t n = 0; n < lengths.size(); ++n) {
    std::printf("---|");
  }
  std::printf("\n");
  for (const Row& row : rows) {
    std::printf("| %-31s |", row.label);
    for (const std::vector<Figures>& runs : figures) {
      std::string cell;
      for (const Figures& f : runs) {
        char value[32];
        const double v = row.value(f);
        if (std::isnan(v)) {
          continue;
        }
        std::snprintf(value, sizeof value, row.format, v);
        cell += (cell.empty() ? "" : ", ") + std::string(value);
      }
      std::printf(" %s |", cell.empty() ? "-" : cell.c_str());
    }
    std::printf("\n");
  }
  return 0;
}
