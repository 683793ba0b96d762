# Install step of the packages: writes the system-wide manifests for every browser family that has
# extension ids, each naming the installed program, and lists those under /etc as conffiles.
# Set by the caller: QAP_CHROME_IDS, QAP_FIREFOX_IDS, QAP_INSTALL_SCRIPT, QAP_WORK_DIR, QAP_CONFFILES;
# by cpack: QAP_PACKAGE_FORMAT (DEB or RPM; DEB's folders when unset).
include("${CMAKE_CURRENT_LIST_DIR}/manifest_dirs.cmake")
set(host_name com.qapdun.qaplyxbe)
set(host_path "${CMAKE_INSTALL_PREFIX}/lib/qaplyxbe/qaplyxbe")
set(chromium_dirs ${qap_chromium_manifest_dirs})
if(QAP_PACKAGE_FORMAT STREQUAL "RPM")
    set(firefox_dirs ${qap_firefox_manifest_dirs_RPM})
else()
    set(firefox_dirs ${qap_firefox_manifest_dirs_DEB})
endif()
# A CMake list of ids is as good as a comma-separated one.
string(REPLACE ";" "," chromium_ids "${QAP_CHROME_IDS}")
string(REPLACE ";" "," firefox_ids "${QAP_FIREFOX_IDS}")
set(chromium_option --chrome-ids)
set(firefox_option --firefox-ids)

string(RANDOM LENGTH 8 tag)
set(work "${QAP_WORK_DIR}/manifests-${tag}")
set(conffiles "")
foreach(family chromium firefox)
    if("${${family}_ids}" STREQUAL "")
        message(STATUS "No ${family} extension ids given: no ${family} manifests installed")
        continue()
    endif()
    file(MAKE_DIRECTORY "${work}/${family}")
    execute_process(
        COMMAND bash "${QAP_INSTALL_SCRIPT}" manifest --family ${family} --host-path "${host_path}"
                ${${family}_option} "${${family}_ids}"
        OUTPUT_FILE "${work}/${family}/${host_name}.json"
        ERROR_VARIABLE err
        RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        file(REMOVE_RECURSE "${work}")
        message(FATAL_ERROR "Cannot make the ${family} manifest: ${err}")
    endif()
    foreach(dir IN LISTS ${family}_dirs)
        file(INSTALL DESTINATION "${dir}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
             FILES "${work}/${family}/${host_name}.json")
        if(dir MATCHES "^/etc/")
            string(APPEND conffiles "${dir}/${host_name}.json\n")
        endif()
    endforeach()
endforeach()
file(REMOVE_RECURSE "${work}")
file(WRITE "${QAP_CONFFILES}" "${conffiles}")
