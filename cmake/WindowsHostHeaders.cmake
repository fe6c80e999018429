# Headers of this machine's packages that serve a Windows build as they are: QCoro's, whose task
# is header-only, and Boost's, as the targets QCoro6::Core and Boost::json (Boost.JSON itself is
# compiled in by platform/boost_json_win.cpp where it is linked).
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
