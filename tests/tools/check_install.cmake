# Installs the build into PREFIX and checks what an operator finds there.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
    RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

# The daemon in sbin, the programs a user runs in bin.
foreach(program bin/zarvel-server sbin/zarvel-serverd bin/zarvel-client bin/zarvel-ctl)
    if(NOT EXISTS "${PREFIX}/${program}")
        message(FATAL_ERROR "${program} is not installed")
    endif()
    execute_process(COMMAND "${PREFIX}/${program}" --version
        RESULT_VARIABLE status OUTPUT_VARIABLE version)
    # Each program names itself.
    get_filename_component(name "${program}" NAME)
    if(NOT status EQUAL 0 OR NOT version MATCHES "^${name} ")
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
        "ExecStartPre=+${PREFIX}/libexec/zarvel/prepare-world"
        "ExecStart=${PREFIX}/sbin/zarvel-serverd --headless --folder /var/lib/zarvel"
        "ExecReload=${PREFIX}/bin/zarvel-ctl --folder /var/lib/zarvel reload"
        "Documentation=man:zarvel-serverd(8) man:zarvel.ini(5) man:zarvel-ctl(1)"
        "User=zarvel" "Group=zarvel" "StateDirectory=zarvel" "AmbientCapabilities=CAP_NET_BIND_SERVICE"
        "Restart=on-failure" "KillSignal=SIGTERM" "Type=notify")
    string(FIND "${text}" "\n${line}\n" at)
    if(at LESS 0)
        message(FATAL_ERROR "the unit lacks the line: ${line}")
    endif()
endforeach()
if(NOT EXISTS "${PREFIX}/libexec/zarvel/prepare-world")
    message(FATAL_ERROR "libexec/zarvel/prepare-world is not installed")
endif()
foreach(file doc/zarvel-server/README.md doc/zarvel-server/docs/settings.md
        doc/zarvel-server/docs/service.md doc/zarvel-server/docs/browser.md
        doc/zarvel-server/docs/operating.md man/man8/zarvel-serverd.8 man/man1/zarvel-server.1
        man/man1/zarvel-ctl.1 man/man1/zarvel-client.1 man/man5/zarvel.ini.5)
    if(NOT EXISTS "${PREFIX}/share/${file}")
        message(FATAL_ERROR "share/${file} is not installed")
    endif()
endforeach()
# man finds the settings' page by the file's name.
find_program(MAN man)
if(MAN)
    execute_process(COMMAND "${MAN}" -M "${PREFIX}/share/man" -w zarvel.ini
        RESULT_VARIABLE status OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0 OR NOT found STREQUAL "${PREFIX}/share/man/man5/zarvel.ini.5")
        message(FATAL_ERROR "man zarvel.ini does not find the page: ${status} ${found}")
    endif()
endif()

# The installed server prepares a folder on its own.
set(world "${PREFIX}/world")
execute_process(COMMAND "${PREFIX}/sbin/zarvel-serverd" --init --folder "${world}"
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
if(NOT status EQUAL 0 OR NOT EXISTS "${world}/USERS/vexari/PASSWORD.TXT"
        OR NOT EXISTS "${world}/BOTS/vexari-fi.txt")
    message(FATAL_ERROR "the installed zarvel-serverd --init failed: ${status} ${error}")
endif()
