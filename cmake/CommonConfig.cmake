# The one place that carries compile policy: every target links pelvaro_policy.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
# The application is a shared library built from the static packages.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

option(PELVARO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
# Off by default so that a newer compiler's new warning never stops a newcomer's build; CI turns
# it on.
option(PELVARO_WERROR "Treat compiler warnings as errors" OFF)

# A rebuild on the same machine, in any clone, compiles only what changed: ccache keeps its cache
# outside the checkout, and paths inside the tree are hashed relative to it.
find_program(PELVARO_CCACHE ccache)
if(PELVARO_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
        CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=8G ${PELVARO_CCACHE})
endif()

add_library(pelvaro_policy INTERFACE)
target_compile_features(pelvaro_policy INTERFACE cxx_std_20)
target_compile_definitions(pelvaro_policy INTERFACE
    QT_NO_KEYWORDS
    QT_NO_CAST_FROM_ASCII
    QT_NO_CAST_TO_ASCII
    $<$<PLATFORM_ID:Windows>:NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE>)
if(MSVC)
    target_compile_options(pelvaro_policy INTERFACE /W4 /permissive- /utf-8)
else()
    target_compile_options(pelvaro_policy INTERFACE -Wall -Wextra)
endif()
if(PELVARO_WERROR)
    target_compile_options(pelvaro_policy INTERFACE $<IF:$<CXX_COMPILER_ID:MSVC>,/WX,-Werror>)
endif()
if(PELVARO_SANITIZE)
    # clang 14 cannot compile a coroutine under the check of indirect calls' types ("Cannot
    # represent a difference across sections"); the other checks stay.
    target_compile_options(pelvaro_policy INTERFACE
        -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
        $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
    target_link_options(pelvaro_policy INTERFACE -fsanitize=address,undefined)
endif()
option(PELVARO_FUZZ "Build the libFuzzer targets of bench/fuzz (clang only)" OFF)
if(PELVARO_FUZZ)
    # The fuzz targets drive the libraries themselves, so coverage is taken in all of them.
    target_compile_options(pelvaro_policy INTERFACE -fsanitize=fuzzer-no-link)
endif()

# A package library from every source in its folder; per-OS files are picked by suffix, so no
# source needs an #ifdef to choose its platform.
function(pelvaro_package name)
    cmake_parse_arguments(ARG "" "" "DIRS;LINKS" ${ARGN})
    set(sources)
    foreach(dir IN LISTS ARG_DIRS)
        file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
        list(APPEND sources ${found})
    endforeach()
    if(WIN32)
        list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
    else()
        list(FILTER sources EXCLUDE REGEX "_win\\.cpp$")
    endif()
    if(NOT sources)
        # A package whose first source is still being written.
        set(sources ${PROJECT_SOURCE_DIR}/cmake/empty_package.cpp)
    endif()
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC pelvaro_policy ${ARG_LINKS})
endfunction()

# One GoogleTest executable from every *_test.cpp under the given folders and the FILES given;
# a test of one system only says so by its suffix (`_win_test.cpp`, `_posix_test.cpp`). WIDGETS
# runs it over a QApplication on Qt's offscreen platform. A Windows build only builds it: the
# Linux build runs it under Wine.
# The leak checks' suppressions, for every test of a sanitizer build; the programs the tests
# start inherit them, so their own leak checks read them as well.
set(PELVARO_LSAN_ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan-suppressions.txt")

function(pelvaro_test_suite name)
    cmake_parse_arguments(ARG "WIDGETS" "LABEL;RESOURCE_LOCK" "DIRS;FILES;LINKS" ${ARGN})
    set(sources)
    foreach(dir IN LISTS ARG_DIRS)
        file(GLOB found CONFIGURE_DEPENDS ${dir}/*_test.cpp)
        list(APPEND sources ${found})
    endforeach()
    foreach(file IN LISTS ARG_FILES)
        list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    endforeach()
    if(WIN32)
        list(FILTER sources EXCLUDE REGEX "_posix_test\\.cpp$")
    else()
        list(FILTER sources EXCLUDE REGEX "_win_test\\.cpp$")
    endif()
    if(NOT sources)
        # A suite whose first test is still being written; the glob finds it once it exists.
        add_executable(${name} ${PROJECT_SOURCE_DIR}/cmake/empty_package.cpp)
    else()
        add_executable(${name} ${sources})
    endif()
    set(test_main pelvaro_test_main)
    set(properties TIMEOUT 600)
    if(ARG_WIDGETS)
        set(test_main pelvaro_widget_test_main)
    endif()
    target_link_libraries(${name} PRIVATE pelvaro_policy ${test_main} ${ARG_LINKS})
    if(ARG_LABEL)
        list(APPEND properties LABELS ${ARG_LABEL})
    endif()
    if(ARG_RESOURCE_LOCK)
        list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
    if(PELVARO_SANITIZE)
        list(APPEND properties ENVIRONMENT "${PELVARO_LSAN_ENVIRONMENT}")
    endif()
    if(NOT WIN32)
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
    endif()
endfunction()
