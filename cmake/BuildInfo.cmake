# The source revision of the build: `git rev-parse HEAD` at configure time, 40 zeros outside a
# git checkout. It is part of the host's version line and software information.
execute_process(
    COMMAND git rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE QAP_SOURCE_REVISION
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE _qap_git_rc)
if(NOT _qap_git_rc EQUAL 0 OR NOT QAP_SOURCE_REVISION MATCHES "^[0-9a-f]+$")
    string(REPEAT "0" 40 QAP_SOURCE_REVISION)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.h.in ${CMAKE_BINARY_DIR}/generated/build_info.h @ONLY)
