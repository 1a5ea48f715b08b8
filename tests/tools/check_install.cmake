# Installs the build into PREFIX and checks what an operator finds there.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
    RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

foreach(program zarvel-server zarvel-serverd zarvel-client zarvel-ctl)
    if(NOT EXISTS "${PREFIX}/bin/${program}")
        message(FATAL_ERROR "bin/${program} is not installed")
    endif()
    execute_process(COMMAND "${PREFIX}/bin/${program}" --version
        RESULT_VARIABLE status OUTPUT_VARIABLE version)
    # Each program names itself.
    if(NOT status EQUAL 0 OR NOT version MATCHES "^${program} ")
        message(FATAL_ERROR "installed ${program} --version gave ${status}: ${version}")
    endif()
endforeach()

foreach(file BOTS/vexari-fi.txt BOTS/vexari-en.txt zarvel.ini)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files
        "${SOURCE_DIR}/dist/${file}" "${PREFIX}/share/zarvel/${file}" RESULT_VARIABLE differs)
    if(NOT differs EQUAL 0)
        message(FATAL_ERROR "share/zarvel/${file} is missing or differs from dist/${file}")
    endif()
endforeach()

foreach(unit zarvel-server.service zarvel-server@.service)
    if(NOT EXISTS "${PREFIX}/lib/systemd/system/${unit}")
        message(FATAL_ERROR "the systemd unit ${unit} is not installed")
    endif()
endforeach()
file(READ "${PREFIX}/lib/systemd/system/zarvel-server.service" text)
foreach(line
        "ExecStartPre=${PREFIX}/bin/zarvel-serverd --init --folder /var/lib/zarvel"
        "ExecStart=${PREFIX}/bin/zarvel-serverd --headless --folder /var/lib/zarvel"
        "ExecReload=${PREFIX}/bin/zarvel-ctl --folder /var/lib/zarvel reload"
        "Documentation=file://${PREFIX}/share/doc/zarvel-server/README.md"
        "DynamicUser=yes" "StateDirectory=zarvel" "AmbientCapabilities=CAP_NET_BIND_SERVICE"
        "Restart=on-failure" "KillSignal=SIGTERM" "Type=notify")
    string(FIND "${text}" "\n${line}\n" at)
    if(at LESS 0)
        message(FATAL_ERROR "the unit lacks the line: ${line}")
    endif()
endforeach()
foreach(file README.md copyright changelog.gz)
    if(NOT EXISTS "${PREFIX}/share/doc/zarvel-server/${file}")
        message(FATAL_ERROR "share/doc/zarvel-server/${file} is not installed")
    endif()
endforeach()

# The installed server prepares a folder on its own.
set(world "${PREFIX}/world")
execute_process(COMMAND "${PREFIX}/bin/zarvel-server" --init --folder "${world}"
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
if(NOT status EQUAL 0 OR NOT EXISTS "${world}/USERS/vexari/PASSWORD.TXT"
        OR NOT EXISTS "${world}/BOTS/vexari-fi.txt")
    message(FATAL_ERROR "the installed zarvel-server --init failed: ${status} ${error}")
endif()
