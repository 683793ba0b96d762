# What a library lets the code above it include. Each library names its public headers; they are
# linked into <build>/include under their own path (base/core/util.h stays base/core/util.h), and that
# folder is what the library publishes. Every other header of the library is reachable only from its
# own sources, which include it by a path relative to themselves, so a layer above cannot come to
# depend on it. Tests, fuzz targets and benchmarks may reach internal headers: they see the source
# root (qap_reach_internals).

# qap_public_headers(<target> <header relative to the source root>...)
function(qap_public_headers target)
    foreach(header IN LISTS ARGN)
        if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${header})
            message(FATAL_ERROR "public header ${header} does not exist")
        endif()
        set(link ${CMAKE_BINARY_DIR}/include/${header})
        get_filename_component(folder ${link} DIRECTORY)
        file(MAKE_DIRECTORY ${folder})
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${header} ${link} SYMBOLIC)
    endforeach()
    target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/include)
endfunction()

# qap_reach_internals(<target>): for tests, fuzz targets and benchmarks only.
function(qap_reach_internals target)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()
