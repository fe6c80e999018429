# The Windows program, cross-built as a project of its own into windows/ once scripts/build-windows
# has made its libraries; without them there is nothing to build.
set(PELVARO_WINDOWS_PREFIX ${PROJECT_SOURCE_DIR}/.deps/windows/prefix
    CACHE PATH "Libraries cross-built for Windows by scripts/build-windows")
if(EXISTS ${PELVARO_WINDOWS_PREFIX}/.complete)
    include(ExternalProject)
    ExternalProject_Add(windows_program
        SOURCE_DIR ${PROJECT_SOURCE_DIR}
        BINARY_DIR ${CMAKE_BINARY_DIR}/windows
        CMAKE_ARGS
            -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
            -DPELVARO_WINDOWS_PREFIX=${PELVARO_WINDOWS_PREFIX}
            -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
            -DPELVARO_WERROR=${PELVARO_WERROR}
            -DQT_HOST_PATH=/usr
            -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
        INSTALL_COMMAND ""
        BUILD_ALWAYS ON)
    set(PELVARO_WINDOWS_PROGRAM ${CMAKE_BINARY_DIR}/windows/runner/brismal.exe)
endif()
# Configure again when the libraries come or go: the folders that hold them change then.
foreach(folder ${PROJECT_SOURCE_DIR}/.deps ${PELVARO_WINDOWS_PREFIX})
    if(IS_DIRECTORY ${folder})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${folder})
    endif()
endforeach()
