# Read by cpack once per package format, before it installs the files (CPACK_PROJECT_CONFIG_FILE).
# It tells the install step which format it fills, so that the manifests go where that format's
# browsers read them, and where to list the deb's conffiles; and it names the RPM's manifests as
# config files, which rpm needs to know when the package is built, for exactly the families that
# have ids.
include("${CPACK_QAP_SOURCE_DIR}/packaging/manifest_dirs.cmake")

# dpkg takes the control file by its name, "conffiles".
set(conffiles "${CPACK_PACKAGE_DIRECTORY}/${CPACK_GENERATOR}-control/conffiles")
list(APPEND CPACK_CUSTOM_INSTALL_VARIABLES "QAP_PACKAGE_FORMAT=${CPACK_GENERATOR}" "QAP_CONFFILES=${conffiles}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${conffiles}")

if(CPACK_GENERATOR STREQUAL "RPM")
    # The ids given to cpack as install variables win over those the build was configured with.
    set(chromium_ids "${CPACK_QAP_CHROME_IDS}")
    set(firefox_ids "${CPACK_QAP_FIREFOX_IDS}")
    foreach(assignment IN LISTS CPACK_CUSTOM_INSTALL_VARIABLES)
        if(assignment MATCHES "^QAP_CHROME_IDS=(.*)$")
            set(chromium_ids "${CMAKE_MATCH_1}")
        elseif(assignment MATCHES "^QAP_FIREFOX_IDS=(.*)$")
            set(firefox_ids "${CMAKE_MATCH_1}")
        endif()
    endforeach()
    set(qap_firefox_manifest_dirs ${qap_firefox_manifest_dirs_RPM})
    # An administrator's edits (more extensions allowed) survive an upgrade: the package's new
    # manifest is written beside it as .rpmnew.
    set(CPACK_RPM_USER_FILELIST "")
    foreach(family chromium firefox)
        if(NOT "${${family}_ids}" STREQUAL "")
            foreach(dir IN LISTS qap_${family}_manifest_dirs)
                list(APPEND CPACK_RPM_USER_FILELIST "%config(noreplace) ${dir}/${qap_manifest_name}")
            endforeach()
        endif()
    endforeach()
endif()
