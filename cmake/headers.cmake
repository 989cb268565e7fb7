# The headers stay together in include/; each library gets a directory of its own in the build
# tree that links to just the headers it owns, and exposes that directory. A library therefore
# reaches another's headers only by linking it.

set(GATEWAY_OWNED_HEADERS "" CACHE INTERNAL "")

# gateway_library_headers(TARGET PUBLIC|INTERFACE HEADER...)
function(gateway_library_headers target scope)
    set(dir ${PROJECT_BINARY_DIR}/headers/${target})
    file(REMOVE_RECURSE ${dir})
    file(MAKE_DIRECTORY ${dir})
    foreach(header ${ARGN})
        if(NOT EXISTS ${PROJECT_SOURCE_DIR}/include/${header})
            message(FATAL_ERROR "${target}: include/${header} does not exist")
        endif()
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/include/${header} ${dir}/${header} SYMBOLIC)
    endforeach()
    target_include_directories(${target} ${scope} ${dir})
    set(GATEWAY_OWNED_HEADERS ${GATEWAY_OWNED_HEADERS} ${ARGN} CACHE INTERNAL "")
endfunction()

# A header that no library owns would be reachable by none.
function(gateway_check_every_header_has_a_library)
    file(GLOB headers RELATIVE ${PROJECT_SOURCE_DIR}/include CONFIGURE_DEPENDS
        ${PROJECT_SOURCE_DIR}/include/*.h)
    foreach(header ${headers})
        if(NOT header IN_LIST GATEWAY_OWNED_HEADERS)
            message(FATAL_ERROR "include/${header} belongs to no library (gateway_library_headers)")
        endif()
    endforeach()
endfunction()
