# The Windows program, cross-built as a project of its own into windows/ once scripts/build-windows
# has made its libraries in the Windows cache; without them there is nothing to build.
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-cache
    OUTPUT_VARIABLE PELVARO_WINDOWS_CACHE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(PELVARO_WINDOWS_PREFIX "" CACHE PATH
    "Libraries cross-built for Windows, when not those of the Windows cache")
# A build configured while the cache was kept in the checkout forgets that place.
if(PELVARO_WINDOWS_PREFIX STREQUAL "${PROJECT_SOURCE_DIR}/.deps/windows/prefix")
    set_property(CACHE PELVARO_WINDOWS_PREFIX PROPERTY VALUE "")
endif()
if(PELVARO_WINDOWS_PREFIX)
    set(windows_prefix ${PELVARO_WINDOWS_PREFIX})
else()
    set(windows_prefix ${PELVARO_WINDOWS_CACHE}/prefix)
endif()
if(EXISTS ${windows_prefix}/.complete)
    pelvaro_windows_project(windows_program ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/windows
        -DPELVARO_WINDOWS_PREFIX=${windows_prefix}
        -DPELVARO_WINDOWS_SUITES=ON
        -DQT_HOST_PATH=/usr
        -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake)
    set(PELVARO_WINDOWS_PROGRAM ${CMAKE_BINARY_DIR}/windows/runner/brismal.exe)
else()
    message(STATUS "No Windows cache at ${windows_prefix}: the Windows program and its Wine "
        "tests are left out (scripts/build-windows makes it)")
endif()
# Configure again when the libraries come or go (the nearest folder that holds them or will
# changes then), or when what keys their cache changes.
set(watched ${windows_prefix})
while(NOT EXISTS ${watched})
    cmake_path(GET watched PARENT_PATH watched)
endwhile()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${watched}
    ${PROJECT_SOURCE_DIR}/scripts/windows-cache
    ${PROJECT_SOURCE_DIR}/scripts/lib/windows-cache-recipe.sh
    ${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake)
