# The Windows build (32-bit, mingw-w64; see cmake/toolchain-i686-w64-mingw32.cmake): the
# platform is the system's own, so the stand-in's sources of it are left out, and sonavel.dll
# exports the facade through __declspec(dllexport) (include/sonavel/sonavel.h).

# Wide strings everywhere (CreateEvent names CreateEventW...); Windows 7 and later.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601
  _USE_MATH_DEFINES)  # M_PI and friends, which the C runtime keeps behind it

# Executables and DLLs side by side, with the compiler's runtime DLLs beside them: Windows (and
# wine) finds a program's DLLs in its own folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
foreach(runtime_dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime_dll}
    OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${runtime_path}")
    # winpthread sits in the target's lib folder, which the compiler does not search for DLLs.
    find_file(runtime_path_${runtime_dll} ${runtime_dll} PATH_SUFFIXES lib bin NO_CACHE)
    set(runtime_path ${runtime_path_${runtime_dll}})
  endif()
  if(NOT EXISTS "${runtime_path}")
    message(FATAL_ERROR "cannot find the compiler's ${runtime_dll}")
  endif()
  file(COPY ${runtime_path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endforeach()

# The sources of the stand-in platform that are not built on Windows, where the system's own
# services take their place: of the kernel area only the portable thread naming and the
# counters tests read on Windows stay.
set(SONAVEL_WINDOWS_AREA_ONLY_platform_kernel thread_name.cpp process_counters_windows.cpp)
# The Core Audio layer, the simulated engine and the backend registry build as they are: the
# front's objects implement the system's interfaces there, and platform::CoCreateInstance hands
# out the simulated engine's enumerator when a test installs it (the system's otherwise).
# The waveform and mixer API are the system's (winmm): the stand-in's sources are left out.
set(SONAVEL_WINDOWS_AREA_ONLY_platform_wave -)
# The voice-capture DMO is the system's too.
set(SONAVEL_WINDOWS_AREA_ONLY_platform_dmo -)

# System libraries the platform calls come from.
set(SONAVEL_WINDOWS_SYSTEM_LIBRARIES avrt winmm ole32 uuid msdmo dmoguids)

# Test suites not built for Windows: the stand-in kernel's own tests (the system's kernel is
# used there), and those of the stand-in waveform API and voice-capture DMO (the system's are
# used there).
set(SONAVEL_WINDOWS_SKIPPED_TESTS unit_kernel_tests
  unit_wave_platform_tests unit_wave_device_tests unit_dmo_tests)
# Files of the suites on the simulated engine that need a stand-in service Windows has as the
# system's own: the echo canceller's faults (the stand-in voice-capture DMO), the waveform
# device on the engine (the stand-in waveform API), and the tool on the engine (the tool on
# Windows uses the system's audio; tests/windows runs it there).
set(SONAVEL_WINDOWS_SKIPPED_TEST_FILES
  tests/unit/audio_device/win/core_audio/core_audio_echo_cancel_test.cpp
  tests/e2e/sim/wave_device_test.cpp tests/e2e/sim/tool_test.cpp)
