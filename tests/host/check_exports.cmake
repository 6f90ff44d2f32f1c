# Fails unless every symbol libsonavel.so defines for dynamic linking belongs to
# SonavelInterface or to the C interface (sonavel_*), or is one of the linker's own, and unless
# every function that sonavel_c.h declares is exported.
cmake_minimum_required(VERSION 3.18)

execute_process(
  COMMAND ${NM} -D --defined-only ${LIBRARY}
  COMMAND ${CXXFILT}
  OUTPUT_VARIABLE symbols
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}: ${result}")
endif()

set(linker_symbols _init _fini _edata _end __bss_start)
string(REPLACE "\n" ";" lines "${symbols}")
set(facade 0)
set(c_functions "")
set(strangers "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # "<address> <type> <name>"; names may contain blanks.
  if(NOT line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
    message(FATAL_ERROR "unexpected nm line: ${line}")
  endif()
  set(name "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "@.*$" "" name "${name}")
  if(name MATCHES "^SonavelInterface::" OR name STREQUAL "typeinfo for SonavelInterface"
     OR name STREQUAL "typeinfo name for SonavelInterface")
    math(EXPR facade "${facade} + 1")
  elseif(name MATCHES "^sonavel_[a-z_0-9]+$")
    list(APPEND c_functions "${name}")
  elseif(NOT name IN_LIST linker_symbols)
    list(APPEND strangers "${name}")
  endif()
endforeach()

if(strangers)
  list(JOIN strangers "\n  " text)
  message(FATAL_ERROR "libsonavel.so exports more than the facade and the C interface:\n  ${text}")
endif()
if(facade EQUAL 0)
  message(FATAL_ERROR "libsonavel.so exports no SonavelInterface member")
endif()
file(READ ${C_HEADER} header)
string(REGEX MATCHALL "SONAVEL_C_EXPORT[^;(]*[ *]sonavel_[a-z_0-9]+\\(" declarations "${header}")
set(missing "")
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE ".*[ *](sonavel_[a-z_0-9]+)\\($" "\\1" function "${declaration}")
  if(NOT function IN_LIST c_functions)
    list(APPEND missing "${function}")
  endif()
endforeach()
if(NOT declarations)
  message(FATAL_ERROR "no function declarations found in ${C_HEADER}")
endif()
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "libsonavel.so does not export these C functions:\n  ${text}")
endif()
list(LENGTH c_functions c_count)
message(STATUS "${facade} facade symbols, ${c_count} C functions, nothing else")
