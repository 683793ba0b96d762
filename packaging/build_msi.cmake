# Build step of the Windows installer (run with cmake -P by the targets qap_add_msi makes): gathers
# the program and the manifests of the families that have ids into a folder under the names they are
# installed with, and builds the package from packaging/qaplyxbe.wxs there.
# Set by the caller: QAP_WIXL, QAP_SOURCE_DIR, QAP_HOST_EXE, QAP_VERSION, QAP_CHROME_IDS,
# QAP_FIREFOX_IDS (comma-separated, may be empty), QAP_PER_MACHINE (true for the package for every
# user), QAP_OUTPUT, QAP_STAGE_DIR.
set(host_name com.qapdun.qaplyxbe)

if(NOT QAP_WIXL OR NOT EXISTS "${QAP_WIXL}")
    message(FATAL_ERROR "wixl is not installed: run scripts/setup.sh windows, then configure again")
endif()
# Windows Installer compares versions as major.minor.build, each field a number of limited size;
# the package also names the version after its own.
if(NOT QAP_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$"
   OR CMAKE_MATCH_1 GREATER 255 OR CMAKE_MATCH_2 GREATER 255 OR CMAKE_MATCH_3 GREATER 65534)
    message(FATAL_ERROR "'${QAP_VERSION}' is no installer version: "
                        "it must be major.minor.patch, at most 255.255.65534")
endif()
math(EXPR next_patch "${CMAKE_MATCH_3} + 1")
set(next_version "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${next_patch}")

# A package built before with other ids or another program never stands in for this one.
file(REMOVE "${QAP_OUTPUT}")
file(REMOVE_RECURSE "${QAP_STAGE_DIR}")
file(MAKE_DIRECTORY "${QAP_STAGE_DIR}")
file(COPY_FILE "${QAP_HOST_EXE}" "${QAP_STAGE_DIR}/qaplyxbe.exe")
file(COPY_FILE "${QAP_SOURCE_DIR}/LICENSE" "${QAP_STAGE_DIR}/LICENSE.txt")

# The manifests name the program by its file name alone: the browsers on Windows resolve such a path
# against the folder of the manifest, which is the folder the program is installed in.
set(wixl_defines "")
set(chromium_option --chrome-ids)
set(firefox_option --firefox-ids)
set(chromium_ids "${QAP_CHROME_IDS}")
set(firefox_ids "${QAP_FIREFOX_IDS}")
foreach(family chromium firefox)
    if("${${family}_ids}" STREQUAL "")
        message(WARNING "No ${family} extension ids given: the package registers no ${family} manifest")
        continue()
    endif()
    execute_process(
        COMMAND bash "${QAP_SOURCE_DIR}/scripts/install.sh" manifest --windows --family ${family}
                --host-path qaplyxbe.exe ${${family}_option} "${${family}_ids}"
        OUTPUT_FILE "${QAP_STAGE_DIR}/${host_name}.${family}.json"
        ERROR_VARIABLE err
        RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "Cannot make the ${family} manifest: ${err}")
    endif()
    if(family STREQUAL "chromium")
        list(APPEND wixl_defines -D Chromium=yes)
    else()
        list(APPEND wixl_defines -D Firefox=yes)
    endif()
endforeach()

if(QAP_PER_MACHINE)
    list(APPEND wixl_defines -D PerMachine=yes)
endif()

# Written beside the target and renamed, so that a package under the target's name is always whole.
execute_process(
    COMMAND "${QAP_WIXL}" --arch x64 -D "Version=${QAP_VERSION}" -D "NextVersion=${next_version}"
            ${wixl_defines}
            -o "${QAP_OUTPUT}.tmp" "${QAP_SOURCE_DIR}/packaging/qaplyxbe.wxs"
    WORKING_DIRECTORY "${QAP_STAGE_DIR}"
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    file(REMOVE "${QAP_OUTPUT}.tmp")
    message(FATAL_ERROR "wixl failed (exit status ${rc})")
endif()
file(RENAME "${QAP_OUTPUT}.tmp" "${QAP_OUTPUT}")
