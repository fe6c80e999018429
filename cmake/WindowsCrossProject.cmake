# A project of its own, cross-built for Windows with mingw-w64 into `binary` as a part of the
# Linux build, and built again each time so that it follows the sources. Further arguments are
# its CMake options.
function(pelvaro_windows_project name source binary)
    include(ExternalProject)
    ExternalProject_Add(${name}
        SOURCE_DIR ${source}
        BINARY_DIR ${binary}
        CMAKE_ARGS
            -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
            -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
            -DPELVARO_WERROR=${PELVARO_WERROR}
            ${ARGN}
        INSTALL_COMMAND ""
        BUILD_ALWAYS ON)
endfunction()
