# The libraries of the Windows program. Qt, libsodium, libqrencode and cmark-gfm were cross-built
# from Debian's sources by scripts/build-windows into PELVARO_WINDOWS_PREFIX; QCoro's task and
# Boost.JSON come from this machine's headers, which are the same for Windows: the task is
# header-only and Boost.JSON is compiled into the platform package (platform/boost_json_win.cpp).
set(PELVARO_WINDOWS_PREFIX "" CACHE PATH "Libraries cross-built for Windows")
if(NOT IS_DIRECTORY "${PELVARO_WINDOWS_PREFIX}")
    message(FATAL_ERROR "PELVARO_WINDOWS_PREFIX must name the folder scripts/build-windows made")
endif()

find_package(Qt6 6.4 REQUIRED COMPONENTS Core Network Concurrent Gui Widgets)

set(ENV{PKG_CONFIG_LIBDIR} "${PELVARO_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# The cross-built libsodium is a static library, whose headers otherwise import from a DLL.
set_property(TARGET PkgConfig::SODIUM APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)

set(PELVARO_HOST_QCORO_HEADERS /usr/include/qcoro6 CACHE PATH "QCoro's headers")
set(PELVARO_HOST_BOOST_HEADERS /usr/include/boost CACHE PATH "Boost's headers")
add_library(QCoro6::Core INTERFACE IMPORTED)
target_include_directories(QCoro6::Core SYSTEM INTERFACE ${PELVARO_HOST_QCORO_HEADERS}
    ${PELVARO_HOST_QCORO_HEADERS}/qcoro ${PELVARO_HOST_QCORO_HEADERS}/QCoro)
# Boost's headers on their own: the folder that holds them holds the host's C library too.
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
file(CREATE_LINK ${PELVARO_HOST_BOOST_HEADERS} ${host_headers}/boost SYMBOLIC)
add_library(Boost::json INTERFACE IMPORTED)
target_include_directories(Boost::json SYSTEM INTERFACE ${host_headers})
