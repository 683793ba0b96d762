# What a library lets the code above it include. Each library names its public headers; they are
# linked into an include root of the library's own, <build>/include/<target>, under their own path
# (base/core/util.h stays base/core/util.h), and that root is all the library publishes. A layer
# sees the roots of the libraries it links and nothing else, so an include of a higher layer's
# header does not compile. Every other header of a library is reachable only from its own sources,
# which include it by a path relative to themselves. Tests, fuzz targets and benchmarks may reach
# internal headers: they see the source root (qap_reach_internals).

# qap_public_headers(<target> <header relative to the source root>...)
function(qap_public_headers target)
    set(root ${CMAKE_BINARY_DIR}/include/${target})
    # Made afresh, so that a header taken off the list is no longer reachable.
    file(REMOVE_RECURSE ${root})
    foreach(header IN LISTS ARGN)
        if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${header})
            message(FATAL_ERROR "public header ${header} does not exist")
        endif()
        set(link ${root}/${header})
        get_filename_component(folder ${link} DIRECTORY)
        file(MAKE_DIRECTORY ${folder})
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${header} ${link} SYMBOLIC)
    endforeach()
    # A library of headers alone publishes its root to those who link it; a compiled one also
    # builds its own sources against it.
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${target} INTERFACE ${root})
    else()
        target_include_directories(${target} PUBLIC ${root})
    endif()
endfunction()

# qap_reach_internals(<target>): for tests, fuzz targets and benchmarks only.
function(qap_reach_internals target)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()
