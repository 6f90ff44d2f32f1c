# Fails unless every symbol libsonavel.so defines for dynamic linking belongs to
# SonavelInterface (or is one of the linker's own).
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
  elseif(NOT name IN_LIST linker_symbols)
    list(APPEND strangers "${name}")
  endif()
endforeach()

if(strangers)
  list(JOIN strangers "\n  " text)
  message(FATAL_ERROR "libsonavel.so exports more than the facade:\n  ${text}")
endif()
if(facade EQUAL 0)
  message(FATAL_ERROR "libsonavel.so exports no SonavelInterface member")
endif()
message(STATUS "${facade} facade symbols, nothing else")
