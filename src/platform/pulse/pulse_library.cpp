/*
 * Opens libpulse with dlopen and fills a table of function pointers from it by name. The
 * process-wide table is built on first use by ProcessLibrary, and both LoadPulseLibrary and Pulse
 * read that one result. Only LoadPulseLibrary reports failure, so it has to succeed before
 * anything is called through Pulse.
 */
#include "platform/pulse/pulse_library.h"

#include <dlfcn.h>

#include <string>
#include <type_traits>
#include <utility>

namespace sonavel::platform::pulse {
namespace {

// `table` is filled only when `loaded` is true, and `error` only when it is false.
struct LoadedLibrary {
  PulseLibrary table;
  bool loaded = false;
  std::string error;
};

// Loaded on first use; never unloaded, since libpulse's threads and handlers may outlive any
// object of ours until the process ends.
const LoadedLibrary& ProcessLibrary() {
  // C++ initialises a local static once, even when threads race here. A failure is kept as well,
  // so the load is not retried.
  static const LoadedLibrary library = [] {
    LoadedLibrary result;
    result.loaded = testing::LoadPulseLibraryFrom(kPulseLibraryFile, &result.table, &result.error);
    return result;
  }();
  return library;
}

std::string LoaderError() {
  const char* text = dlerror();
  // dlerror may return null, from which a std::string must not be built.
  return text != nullptr ? text : "unknown reason";
}

}  // namespace

const PulseLibrary* LoadPulseLibrary(std::string* error) {
  const LoadedLibrary& library = ProcessLibrary();
  if (!library.loaded) {
    if (error != nullptr) {
      *error = library.error;
    }
    return nullptr;
  }
  return &library.table;
}

const PulseLibrary& Pulse() {
  return ProcessLibrary().table;
}

namespace testing {

bool LoadPulseLibraryFrom(const char* file, PulseLibrary* table, std::string* error) {
  auto fail = [error](std::string reason) {
    if (error != nullptr) {
      *error = std::move(reason);
    }
    return false;
  };
  dlerror();
  // RTLD_NOW makes unresolved symbols fail here and not at a later call. RTLD_LOCAL keeps
  // libpulse's symbols out of the lookups of other libraries.
  void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return fail(std::string("cannot load PulseAudio's client library ") + file + " (" +
                LoaderError() + ")");
  }
  // Filled aside and copied at the end, so a failed load leaves *table unchanged.
  PulseLibrary resolved;
  const char* missing = nullptr;
  std::string reason;
  auto resolve = [&](auto& entry, const char* name) {
    // After the first miss the remaining names are skipped, so the error names that one.
    if (missing != nullptr) {
      return;
    }
    dlerror();
    void* address = dlsym(handle, name);
    if (address == nullptr) {
      missing = name;
      // Read at once, because the dlclose below can replace the loader's message.
      reason = LoaderError();
      return;
    }
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(address);
  };
// The same token names the table entry and the symbol, so the two cannot drift apart.
#define SONAVEL_PULSE_RESOLVE(name) resolve(resolved.name, #name);
  SONAVEL_PULSE_FUNCTIONS(SONAVEL_PULSE_RESOLVE)
#undef SONAVEL_PULSE_RESOLVE
  if (missing != nullptr) {
    dlclose(handle);
    return fail(std::string("PulseAudio's client library ") + file + " has no function " + missing +
                " (" + reason + ")");
  }
  *table = resolved;
  // The handle is left open on success, since closing it could unmap the functions the table
  // points to.
  return true;
}

}  // namespace testing
}  // namespace sonavel::platform::pulse
