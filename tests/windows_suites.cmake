# The suites that run as Windows programs, built by the Windows project (PELVARO_WINDOWS_SUITES)
# into suites/ with the Qt libraries beside them; the Linux build runs each under Wine
# (run-wine-suite, label `wine`). Each lists the tests that hold on Windows as they are, and the
# `_win_test.cpp` files that prove the Windows half of what the Linux suites prove.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/suites)
set(PELVARO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${PELVARO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(${PROJECT_SOURCE_DIR}/cmake/WindowsDeployment.cmake)
foreach(helper test_main codex_rpc_fake session_fakes fake_file_system codex_pipe windows_child)
    add_subdirectory(${PROJECT_SOURCE_DIR}/testing/${helper}
        ${CMAKE_BINARY_DIR}/testing/${helper})
endforeach()
# `name`, one of the suites, with the child program and the libraries beside it.
function(pelvaro_windows_suite name)
    pelvaro_test_suite(${name} ${ARGN})
    add_dependencies(${name} pelvaro_windows_child)
endfunction()

pelvaro_windows_suite(platform_tests LINKS pelvaro_platform
    FILES platform/async_test.cpp platform/base64_test.cpp platform/failures_test.cpp
        platform/hashes_test.cpp platform/json_pruned_test.cpp platform/json_test.cpp
        platform/random_test.cpp platform/regex_test.cpp platform/sha256_test.cpp
        platform/text_test.cpp platform/websocket_frames_test.cpp platform/windows_path_test.cpp
        platform/atomic_file_win_test.cpp platform/host_path_rules_win_test.cpp platform/file_system_win_test.cpp
        platform/file_lock_win_test.cpp platform/unlinked_open_win_test.cpp
        platform/process_win_test.cpp)

pelvaro_windows_suite(session_tests
    LINKS pelvaro_session pelvaro_codex_rpc_fake pelvaro_session_fakes
    FILES tolvane/session/session_store_test.cpp tolvane/session/session_store_refusal_test.cpp
        tolvane/session/session_store_lock_test.cpp)

pelvaro_windows_suite(codex_tests LINKS pelvaro_codex pelvaro_codex_pipe
    FILES tolvane/codex/legacy_process_inspector_win_test.cpp
        tolvane/codex/native_activity_pipe_win_test.cpp tolvane/codex/native_executable_win_test.cpp
        tolvane/codex/windows_search_path_win_test.cpp)

pelvaro_windows_suite(host_tests LINKS pelvaro_host
    FILES tolvane/host/device_access_test.cpp tolvane/host/peer_box_test.cpp
        tolvane/host/peer_wire_test.cpp)

pelvaro_windows_suite(extensions_tests
    LINKS pelvaro_extensions pelvaro_runtime_extensions pelvaro_fake_file_system
        pelvaro_codex_rpc_fake pelvaro_session_fakes
    FILES tolvane/extensions/files/local_source_path_test.cpp
        tolvane/extensions/files/new_uuid_test.cpp tolvane/extensions/files/safe_file_name_test.cpp
        tolvane/extensions/images/cloud_images_limits_test.cpp
        tolvane/extensions/images/image_data_test.cpp
        tolvane/extensions/images/temporary_attachments_test.cpp
        tolvane/extensions/uploads/upload_digest_test.cpp
        tolvane/extensions/event_plans_test.cpp tolvane/extensions/provider_query_test.cpp)

# The secure store, the startup registration and the updater's Windows pieces; the suite
# carries the program's version resource, which the running version reads.
pelvaro_windows_suite(app_tests LINKS pelvaro_app
    FILES brismal/secure_store_test.cpp brismal/secure_store_file_test.cpp
        brismal/secure_store_file_win_test.cpp brismal/desktop_folders_win_test.cpp
        brismal/startup_registration_win_test.cpp brismal/desktop_updates_reveal_win_test.cpp
        brismal/running_version_win_test.cpp brismal/update_installer_win_test.cpp
        brismal/desktop_release_test.cpp brismal/shell_preferences_test.cpp)
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" version "${PELVARO_PRODUCT_VERSION}")
set(PELVARO_VERSION_WORDS "${CMAKE_MATCH_1}, ${CMAKE_MATCH_2}, ${CMAKE_MATCH_3}, 0")
configure_file(brismal/version_resource.rc.in ${CMAKE_CURRENT_BINARY_DIR}/version_resource.rc
    @ONLY)
target_sources(app_tests PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/version_resource.rc)

# Over a QApplication on the system's own windows, on the display run-wine-suite gives it.
pelvaro_windows_suite(shell_tests WIDGETS LINKS pelvaro_app
    FILES brismal/qt_tray_plugin_win_test.cpp)
pelvaro_windows_suite(runner_tests WIDGETS LINKS pelvaro_runner
    FILES runner/command_line_test.cpp runner/instance_lock_win_test.cpp
        runner/system_theme_win_test.cpp runner/single_instance_answer_test.cpp
        runner/host_window_test.cpp)
