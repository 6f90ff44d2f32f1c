// The backend choice made at each enumerator creation: by name, or automatically.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/backends/registry.h"
#include "platform/core_audio/backend.h"
#include "platform/core_audio/core_audio.h"

namespace sonavel::platform {
namespace {

#ifdef _WIN32
// The C runtime's forms (an empty value removes the variable).
int setenv(const char* name, const char* value, int) {
  // The third argument goes unused because _putenv_s replaces an existing value in any case, which
  // is what the 1 passed by the callers asks for.
  return _putenv_s(name, value);
}
int unsetenv(const char* name) {
  return _putenv_s(name, "");
}
// Windows has the system's audio; the table only the simulated engine.
constexpr char kBackendNames[] = "sim";
#else
constexpr char kBackendNames[] = "pulse, sim";
#endif

// Guards notes, which the note sink fills and the tests read.
std::mutex notesMutex;
std::vector<std::string> notes;

// Copies the text, so the caller's pointer has to last only for the call.
void KeepNote(bool, const char* text) {
  std::lock_guard<std::mutex> lock(notesMutex);
  notes.emplace_back(text);
}

// Sets environment variables for one test and puts them back afterwards.
class Environment {
 public:
  // Setting one name twice adds two entries: after "" and then "auto", the first holds the value
  // from before the test and the second holds "".
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv runs, since the pointer from getenv may not survive
    // the change. The flag keeps an unset variable apart from one set to an empty string.
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    setenv(name, value, 1);
  }
  ~Environment() {
    // Newest first, so that for a name set twice the last write is the value found by the first
    // Set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->wasSet) {
        setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    bool wasSet;
    std::string value;
  };
  std::vector<Saved> saved_;
};

class BackendRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installed backend is global state. Removing it here and in TearDown makes the first
    // Create of a test choose by that test's environment.
    InstallAudioBackend(nullptr);
    SetPlatformNoteSink(&KeepNote);
    std::lock_guard<std::mutex> lock(notesMutex);
    notes.clear();
  }
  void TearDown() override {
    SetPlatformNoteSink(nullptr);
    InstallAudioBackend(nullptr);
  }

  static HRESULT Create(IMMDeviceEnumerator** enumerator) {
    // Qualified because on Windows argument-dependent lookup would also find the system's function
    // of the same name.
    return platform::CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                      IID_IMMDeviceEnumerator,
                                      reinterpret_cast<void**>(enumerator));
  }
  static bool Noted(const std::string& text) {
    std::lock_guard<std::mutex> lock(notesMutex);
    for (const std::string& note : notes) {
      if (note.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // Counts both directions and all device states. A failed call is recorded as a test failure and,
  // if it left no collection, counts as 0.
  static UINT Endpoints(IMMDeviceEnumerator* enumerator) {
    IMMDeviceCollection* devices = nullptr;
    EXPECT_EQ(enumerator->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL, &devices), S_OK);
    UINT count = 0;
    if (devices != nullptr) {
      devices->GetCount(&count);
      devices->Release();
    }
    return count;
  }

  // Destroyed with the fixture, after TearDown, so the variables go back once the backend is
  // already removed.
  Environment environment_;
};

TEST_F(BackendRegistryTest, TheTableNamesEveryBackend) {
  EXPECT_EQ(AudioBackendNames(), kBackendNames);
#ifdef _WIN32
  size_t count = 0;
  const BackendEntry* entries = AudioBackends(&count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(entries[0].probe, nullptr);
#else
  size_t count = 0;
  const BackendEntry* entries = AudioBackends(&count);
  ASSERT_EQ(count, 2u);
  // Only a sound server is chosen without being named.
  EXPECT_NE(entries[0].probe, nullptr);
  EXPECT_EQ(entries[1].probe, nullptr);
#endif
}

TEST_F(BackendRegistryTest, AnUnknownNameFailsTheEnumeratorAndSaysWhatExists) {
  environment_.Set("SONAVEL_AUDIO_BACKEND", "alsa");
  // A non-null start value, so that the null checked below proves the failing call cleared the
  // pointer.
  IMMDeviceEnumerator* enumerator = reinterpret_cast<IMMDeviceEnumerator*>(1);
  EXPECT_EQ(Create(&enumerator), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(enumerator, nullptr);
  EXPECT_TRUE(
      Noted("SONAVEL_AUDIO_BACKEND=alsa: unknown audio backend \"alsa\" (the backends "
            "are " +
            std::string(kBackendNames) + ", or auto)"));
  std::string error;
  // Choosing by name in code fails too, and the list of names comes back in the error string
  // instead of a note.
  EXPECT_FALSE(SelectAudioBackend("alsa", &error));
  EXPECT_NE(error.find(kBackendNames), std::string::npos) << error;
}

#ifdef _WIN32
TEST_F(BackendRegistryTest, WithoutANameTheSystemsEnumeratorServes) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  // Objects of this library raise the count. If it stays the same while an enumerator is held, the
  // enumerator came from the system.
  const int objects = testing::LiveCoreAudioObjects();
  for (const char* name : {"", "auto"}) {
    environment_.Set("SONAVEL_AUDIO_BACKEND", name);
    IMMDeviceEnumerator* enumerator = nullptr;
    ASSERT_EQ(Create(&enumerator), S_OK) << name;
    EXPECT_EQ(testing::LiveCoreAudioObjects(), objects) << "not the system's: " << name;
    enumerator->Release();
  }
  CoUninitialize();
}
#else
// The automatic choice among the sound servers (Windows has the system's audio).
TEST_F(BackendRegistryTest, WithoutAServerTheAutomaticChoiceOffersNoDevices) {
  // A socket path that does not exist keeps the result independent of a sound server running on
  // the test machine.
  environment_.Set("PULSE_SERVER", "unix:/nonexistent/sonavel-no-server");
  environment_.Set("SONAVEL_AUDIO_BACKEND", "auto");
  IMMDeviceEnumerator* enumerator = nullptr;
  // The automatic choice succeeds with an empty device list when no server answers, whereas naming
  // "pulse" makes creation itself fail, as the next test shows.
  ASSERT_EQ(Create(&enumerator), S_OK);
  EXPECT_EQ(Endpoints(enumerator), 0u);
  IMMDevice* device = nullptr;
  EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device), E_NOTFOUND);
  enumerator->Release();
  EXPECT_TRUE(Noted("no audio devices: no PulseAudio server answers"));
  EXPECT_STREQ(CurrentAudioBackend()->Name(), "none");
}

TEST_F(BackendRegistryTest, AForcedServerIsAskedForAgainAtEachEnumerator) {
  environment_.Set("PULSE_SERVER", "unix:/nonexistent/sonavel-no-server");
  environment_.Set("SONAVEL_AUDIO_BACKEND", "pulse");
  // Two failures must leave two notes: the first failure is not remembered, so a server started
  // later can still be found.
  for (int attempt = 0; attempt < 2; ++attempt) {
    IMMDeviceEnumerator* enumerator = nullptr;
    EXPECT_EQ(Create(&enumerator), AUDCLNT_E_SERVICE_NOT_RUNNING) << attempt;
    EXPECT_EQ(enumerator, nullptr);
  }
  std::lock_guard<std::mutex> lock(notesMutex);
  EXPECT_EQ(notes.size(), 2u);
}
#endif  // _WIN32

TEST_F(BackendRegistryTest, TheSimulatedEngineOnlyByName) {
  environment_.Set("SONAVEL_AUDIO_BACKEND", "sim");
  IMMDeviceEnumerator* enumerator = nullptr;
  ASSERT_EQ(Create(&enumerator), S_OK);
  EXPECT_GT(Endpoints(enumerator), 0u);
  enumerator->Release();
  std::string error;
  ASSERT_TRUE(SelectAudioBackend("sim", &error)) << error;
  EXPECT_STREQ(CurrentAudioBackend()->Name(), "sim");
  // "auto" returns to the choice made at each enumerator: here the environment's.
  ASSERT_TRUE(SelectAudioBackend("auto", &error)) << error;
  // SelectAudioBackend was given "auto", but the variable still says "sim", so the name stays the
  // same.
  EXPECT_STREQ(CurrentAudioBackend()->Name(), "sim");
}

}  // namespace
}  // namespace sonavel::platform
