# Makes the Debian package of the build in OUT_DIR and checks what it holds: the programs below
# /usr with the unit naming them there, the defaults and the README, dependencies found by
# dpkg-shlibdeps, and nothing of the world folder.
file(REMOVE_RECURSE "${OUT_DIR}")
find_program(SHLIBDEPS dpkg-shlibdeps)
if(NOT SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps is missing: install dpkg-dev and file (scripts/ensure-packages package)")
endif()
execute_process(COMMAND "${CPACK_COMMAND}" -G DEB --config "${BUILD_DIR}/CPackConfig.cmake"
        -B "${OUT_DIR}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(GLOB package "${OUT_DIR}/zarvel-server_*_amd64.deb")
if(NOT status EQUAL 0 OR NOT package)
    message(FATAL_ERROR "cpack -G DEB failed: ${status}\n${output}")
endif()

execute_process(COMMAND dpkg-deb -f "${package}" Depends OUTPUT_VARIABLE depends)
foreach(library libc6 libqt6core6 libqt6network6 libsodium23)
    if(NOT depends MATCHES "(^|, )${library}( |,|\n|$)")
        message(FATAL_ERROR "the package does not depend on ${library}: ${depends}")
    endif()
endforeach()

execute_process(COMMAND dpkg-deb -c "${package}" OUTPUT_VARIABLE listing)
foreach(path usr/bin/zarvel-server usr/bin/zarvel-serverd usr/bin/zarvel-client
        usr/share/zarvel/zarvel.ini usr/share/zarvel/BOTS/vexari-fi.txt
        usr/share/zarvel/BOTS/vexari-en.txt usr/share/doc/zarvel/README.md
        usr/lib/systemd/system/zarvel-server.service)
    string(FIND "${listing}" " ./${path}\n" at)
    if(at LESS 0)
        message(FATAL_ERROR "the package lacks /${path}:\n${listing}")
    endif()
endforeach()
if(listing MATCHES "\\./var/")
    message(FATAL_ERROR "the package holds files below /var:\n${listing}")
endif()

execute_process(COMMAND dpkg-deb --fsys-tarfile "${package}" OUTPUT_FILE "${OUT_DIR}/data.tar")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf data.tar
        ./usr/lib/systemd/system/zarvel-server.service
    WORKING_DIRECTORY "${OUT_DIR}")
file(READ "${OUT_DIR}/usr/lib/systemd/system/zarvel-server.service" unit)
foreach(line "ExecStartPre=/usr/bin/zarvel-serverd --init --folder /var/lib/zarvel"
        "ExecStart=/usr/bin/zarvel-serverd --headless --folder /var/lib/zarvel")
    string(FIND "${unit}" "\n${line}\n" at)
    if(at LESS 0)
        message(FATAL_ERROR "the packaged unit lacks the line: ${line}\n${unit}")
    endif()
endforeach()
