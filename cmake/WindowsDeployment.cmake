# Puts beside a Windows program what it loads at run time, as a Windows install has it: the Qt
# libraries, the plugins Qt looks up beside the program (the windowing system, TLS through
# Schannel, the native style, the icon format of the tray icon) and the toolchain's runtime.
function(pelvaro_deploy_windows_runtime target)
    set(folder $<TARGET_FILE_DIR:${target}>)
    set(copies)
    foreach(library Core Gui Widgets Network Concurrent)
        list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy_if_different
            $<TARGET_FILE:Qt6::${library}> ${folder})
    endforeach()
    foreach(plugin IN ITEMS platforms/QWindowsIntegrationPlugin tls/QSchannelBackendPlugin
            styles/QWindowsVistaStylePlugin imageformats/QICOPlugin)
        cmake_path(GET plugin PARENT_PATH kind)
        cmake_path(GET plugin FILENAME name)
        list(APPEND copies
            COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}/${kind}
            COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:Qt6::${name}>
                ${folder}/${kind})
    endforeach()
    foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
            OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
            message(FATAL_ERROR "the toolchain has no ${runtime}")
        endif()
        list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy_if_different ${path} ${folder})
    endforeach()
    add_custom_command(TARGET ${target} POST_BUILD ${copies} VERBATIM)
endfunction()
