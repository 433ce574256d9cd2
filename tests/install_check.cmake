# Run by CTest: cmake -DBUILD_DIR=... -DPREFIX=... -DBIN_DIR=... -DMAN_DIR=...
#   -DVERSION=... -DHAND_WRITTEN_PAGE=... -P install_check.cmake
cmake_minimum_required(VERSION 3.25)

function(fail what)
  message(FATAL_ERROR "${what}")
endfunction()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  fail("cmake --install failed (${status}):\n${out}${err}")
endif()

set(binary "${PREFIX}/${BIN_DIR}/tactrel")
set(page "${PREFIX}/${MAN_DIR}/man1/tactrel.1")
foreach(f "${binary}" "${page}")
  if(NOT EXISTS "${f}")
    fail("not installed: ${f}\n${out}")
  endif()
endforeach()

execute_process(COMMAND "${binary}" --version
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out STREQUAL "tactrel ${VERSION}\n" OR NOT err STREQUAL "")
  fail("installed tactrel --version: exit ${status}, output '${out}', errors '${err}'")
endif()

# Every option the help text lists, in both pages: the one installed and the
# hand-written one (installed only where help2man is missing).
execute_process(COMMAND "${binary}" --help RESULT_VARIABLE status OUTPUT_VARIABLE help)
if(NOT status EQUAL 0)
  fail("installed tactrel --help: exit ${status}")
endif()
# The options are what an option line holds before its description.
string(REPLACE "\n" ";" help_lines "${help}")
set(options "")
foreach(line IN LISTS help_lines)
  if(line MATCHES "^  -")
    string(SUBSTRING "${line}" 2 -1 line)
    string(FIND "${line}" "  " end)
    string(SUBSTRING "${line}" 0 ${end} line)
    string(REGEX MATCHALL "--?[a-z][-a-z]*" found "${line}")
    list(APPEND options ${found})
  endif()
endforeach()
foreach(o --help --version --input)
  if(NOT o IN_LIST options)
    fail("the help text lists no ${o}:\n${help}")
  endif()
endforeach()
foreach(p "${page}" "${HAND_WRITTEN_PAGE}")
  file(READ "${p}" text)
  if(NOT text MATCHES "\n\\.TH TACTREL \"?1\"? .*tactrel ${VERSION}")
    fail("${p}: no title line for tactrel ${VERSION}")
  endif()
  # Plain text of the roff: fonts dropped, \- read as a hyphen.
  string(REGEX REPLACE "\\\\f[BIRP]" "" text "${text}")
  string(REPLACE "\\-" "-" text "${text}")
  foreach(o IN LISTS options)
    if(NOT text MATCHES "(^|[^-a-z])${o}([^-a-z]|$)")
      fail("${p} does not mention ${o}")
    endif()
  endforeach()
endforeach()
