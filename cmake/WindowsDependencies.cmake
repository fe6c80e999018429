# The libraries of the Windows program. Qt, libsodium, libqrencode and cmark-gfm were cross-built
# from Debian's sources by scripts/build-windows into PELVARO_WINDOWS_PREFIX; QCoro and Boost.JSON
# come from this machine's headers.
set(PELVARO_WINDOWS_PREFIX "" CACHE PATH "Libraries cross-built for Windows")
if(NOT IS_DIRECTORY "${PELVARO_WINDOWS_PREFIX}")
    message(FATAL_ERROR "PELVARO_WINDOWS_PREFIX must name the folder scripts/build-windows made")
endif()

find_package(Qt6 6.4 REQUIRED COMPONENTS Core Network Concurrent Gui Widgets)

set(ENV{PKG_CONFIG_LIBDIR} "${PELVARO_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# The cache may have been moved since it was built: each library's folder follows its .pc file.
set(PKG_CONFIG_ARGN --define-prefix)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# The cross-built libsodium is a static library, whose headers otherwise import from a DLL.
set_property(TARGET PkgConfig::SODIUM APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)

include(${CMAKE_CURRENT_LIST_DIR}/WindowsHostHeaders.cmake)
