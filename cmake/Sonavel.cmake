# Helpers that keep each area of src/ a separate object library, so that the areas build and
# test on their own and libsonavel.so and sonavel_core are made from the same objects.

set(SONAVEL_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)

# sonavel_area(<name> <dir> [EXCLUDE files...] [ONLY files...])
function(sonavel_area name dir)
  cmake_parse_arguments(A "" "" "EXCLUDE;ONLY" ${ARGN})
  if(WIN32 AND DEFINED SONAVEL_WINDOWS_AREA_ONLY_${name})
    set(A_ONLY ${SONAVEL_WINDOWS_AREA_ONLY_${name}})  # cmake/SonavelWindows.cmake
  endif()
  if(A_ONLY)
    set(srcs)
    foreach(f ${A_ONLY})
      if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/${f})
        list(APPEND srcs ${CMAKE_SOURCE_DIR}/${dir}/${f})
      endif()
    endforeach()
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    foreach(f ${A_EXCLUDE})
      list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/${dir}/${f})
    endforeach()
  endif()
  if(NOT srcs)
    # An area without sources yet still exists as a target.
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(sonavel_${name} OBJECT ${srcs})
  target_include_directories(sonavel_${name} PUBLIC ${SONAVEL_INCLUDE_DIRS})
  target_link_libraries(sonavel_${name} PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
  if(WIN32)
    target_compile_definitions(sonavel_${name} PRIVATE SONAVEL_BUILDING_LIBRARY)
    target_link_libraries(sonavel_${name} PUBLIC ${SONAVEL_WINDOWS_SYSTEM_LIBRARIES})
  endif()
endfunction()

# sonavel_objects(<out-var> <areas...>): the object files of the given areas.
function(sonavel_objects out)
  set(objs)
  foreach(a ${ARGN})
    list(APPEND objs $<TARGET_OBJECTS:sonavel_${a}>)
  endforeach()
  set(${out} ${objs} PARENT_SCOPE)
endfunction()

# sonavel_link_area_usage(<target> <PUBLIC|PRIVATE> <areas...>): include dirs and libraries.
function(sonavel_link_area_usage target scope)
  foreach(a ${ARGN})
    target_link_libraries(${target} ${scope} $<TARGET_PROPERTY:sonavel_${a},INTERFACE_LINK_LIBRARIES>)
    target_include_directories(${target} ${scope}
      $<TARGET_PROPERTY:sonavel_${a},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
endfunction()

# sonavel_test(<name> <dir> AREAS <areas...> [LABELS labels...] [RECURSE])
# One GoogleTest executable from the .cpp files of a test folder, linked with the objects of
# the areas it needs (so that a test builds without the rest of the library).
function(sonavel_test name dir)
  cmake_parse_arguments(A "RECURSE" "" "AREAS;LABELS" ${ARGN})
  if(A_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  endif()
  if(NOT srcs)
    return()
  endif()
  if(WIN32 AND name IN_LIST SONAVEL_WINDOWS_SKIPPED_TESTS)
    return()  # cmake/SonavelWindows.cmake says why
  endif()
  if(A_AREAS STREQUAL "ALL")
    set(A_AREAS ${SONAVEL_ALL_AREAS})
  endif()
  sonavel_objects(objs ${A_AREAS})
  add_executable(${name} ${srcs} ${objs})
  sonavel_link_area_usage(${name} PRIVATE ${A_AREAS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE GTest::gmock GTest::gtest_main)
  # GoogleTest's headers dominate the compile time of the test files: one precompiled copy
  # serves every test executable.
  if(NOT TARGET sonavel_test_pch)
    # An executable, so that it is compiled exactly as the test executables are (-fPIE).
    add_executable(sonavel_test_pch ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
    target_link_libraries(sonavel_test_pch PRIVATE GTest::gmock GTest::gtest_main Threads::Threads)
    target_precompile_headers(sonavel_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
    if(WIN32)
      target_compile_definitions(sonavel_test_pch PRIVATE SONAVEL_STATIC)
    endif()
  endif()
  if(WIN32)
    # The test links the library's objects, not sonavel.dll.
    target_compile_definitions(${name} PRIVATE SONAVEL_STATIC)
  endif()
  target_precompile_headers(${name} REUSE_FROM sonavel_test_pch)
  set(labels ${A_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  set(discovery)
  if(CMAKE_CROSSCOMPILING)
    # The test lists are read when ctest runs (under the emulator), so that building needs none.
    set(discovery DISCOVERY_MODE PRE_TEST)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${labels}" TIMEOUT 120
    DISCOVERY_TIMEOUT 60 ${discovery})
endfunction()
