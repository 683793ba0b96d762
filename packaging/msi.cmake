# The Windows installer (Windows build only): qap_add_msi makes a target that builds a per-user or a
# per-machine .msi
# of the host with wixl, from packaging/qaplyxbe.wxs and the manifests scripts/install.sh writes, so
# ids are checked and manifests rendered exactly as for the Linux packages.
#
#   qap_add_msi(<target> OUTPUT <file.msi> VERSION <major.minor.patch>
#               [CHROME_IDS <ids>] [FIREFOX_IDS <ids>] [PER_MACHINE] [ALL])
#
# Ids are separated by commas (or given as a CMake list); a family without ids gets no manifest and
# no registry value. PER_MACHINE makes the package for every user (Program Files and
# HKEY_LOCAL_MACHINE, needing administrator rights). ALL builds the package with the default target.
find_program(QAP_WIXL wixl DOC "wixl, which builds Windows Installer packages (Debian package wixl)")

function(qap_add_msi target)
    cmake_parse_arguments(PARSE_ARGV 1 M "ALL;PER_MACHINE" "OUTPUT;VERSION;CHROME_IDS;FIREFOX_IDS" "")
    if(NOT M_OUTPUT OR NOT M_VERSION)
        message(FATAL_ERROR "qap_add_msi(${target}) needs OUTPUT and VERSION")
    endif()
    string(REPLACE ";" "," chrome_ids "${M_CHROME_IDS}")
    string(REPLACE ";" "," firefox_ids "${M_FIREFOX_IDS}")
    set(dir "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
    set(script "${dir}/build_msi.cmake")
    add_custom_command(
        OUTPUT "${M_OUTPUT}"
        COMMAND "${CMAKE_COMMAND}"
                "-DQAP_WIXL=${QAP_WIXL}"
                "-DQAP_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                "-DQAP_HOST_EXE=$<TARGET_FILE:qaplyxbe>"
                "-DQAP_VERSION=${M_VERSION}"
                "-DQAP_CHROME_IDS=${chrome_ids}"
                "-DQAP_FIREFOX_IDS=${firefox_ids}"
                "-DQAP_PER_MACHINE=${M_PER_MACHINE}"
                "-DQAP_OUTPUT=${M_OUTPUT}"
                "-DQAP_STAGE_DIR=${CMAKE_CURRENT_BINARY_DIR}/${target}-stage"
                -P "${script}"
        DEPENDS qaplyxbe "${script}" "${dir}/qaplyxbe.wxs" "${dir}/com.qapdun.qaplyxbe.json.in" "${PROJECT_SOURCE_DIR}/LICENSE"
                "${PROJECT_SOURCE_DIR}/scripts/install.sh"
        COMMENT "Building the Windows installer ${M_OUTPUT}"
        VERBATIM)
    if(M_ALL)
        add_custom_target(${target} ALL DEPENDS "${M_OUTPUT}")
    else()
        add_custom_target(${target} DEPENDS "${M_OUTPUT}")
    endif()
endfunction()
