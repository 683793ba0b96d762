# Compiles PROBE with HEADER as QAP_PROBE_HEADER, the C++ standard of the build and the include
# folders and definitions in SETTINGS (a library's own; the compiler's own folders left out, as the
# build leaves them out), and fails unless the outcome is EXPECT:
# "compiles", or "refused" because the compiler did not find HEADER.
#   cmake -D COMPILER=g++ -D SETTINGS=qapbase.cmake -D PROBE=probe.cpp -D HEADER=host/state.h
#         -D EXPECT=refused -P check_include.cmake
cmake_policy(VERSION 3.25)
include(${SETTINGS})

set(args -std=c++20 -fsyntax-only)
foreach(folder IN LISTS includes)
    if(NOT folder IN_LIST implicit)
        list(APPEND args -I${folder})
    endif()
endforeach()
foreach(definition IN LISTS definitions)
    list(APPEND args -D${definition})
endforeach()
list(APPEND args "-DQAP_PROBE_HEADER=\"${HEADER}\"" ${PROBE})

execute_process(COMMAND ${COMPILER} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
string(JOIN " " command ${COMPILER} ${args})
if(EXPECT STREQUAL "compiles")
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${HEADER} should compile:\n${command}\n${output}")
    endif()
elseif(EXPECT STREQUAL "refused")
    if(rc EQUAL 0)
        message(FATAL_ERROR "${HEADER} compiled, but its layer is above this library:\n${command}")
    endif()
    string(FIND "${output}" "${HEADER}" named)
    string(REGEX MATCH "No such file|file not found" missing "${output}")
    if(named EQUAL -1 OR NOT missing)
        message(FATAL_ERROR "the compile failed, but not for want of ${HEADER}:\n${command}\n${output}")
    endif()
else()
    message(FATAL_ERROR "EXPECT must be compiles or refused, not '${EXPECT}'")
endif()
