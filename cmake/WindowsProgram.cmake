# The Windows program, cross-built as a project of its own into windows/ once scripts/build-windows
# has made its libraries; without them there is nothing to build.
set(PELVARO_WINDOWS_PREFIX ${PROJECT_SOURCE_DIR}/.deps/windows/prefix
    CACHE PATH "Libraries cross-built for Windows by scripts/build-windows")
if(EXISTS ${PELVARO_WINDOWS_PREFIX}/.complete)
    pelvaro_windows_project(windows_program ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/windows
        -DPELVARO_WINDOWS_PREFIX=${PELVARO_WINDOWS_PREFIX}
        -DQT_HOST_PATH=/usr
        -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake)
    set(PELVARO_WINDOWS_PROGRAM ${CMAKE_BINARY_DIR}/windows/runner/brismal.exe)
endif()
# Configure again when the libraries come or go: the folders that hold them change then.
foreach(folder ${PROJECT_SOURCE_DIR}/.deps ${PELVARO_WINDOWS_PREFIX})
    if(IS_DIRECTORY ${folder})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${folder})
    endif()
endforeach()
