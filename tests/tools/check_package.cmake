# Makes the Debian packages of the build in OUT_DIR and checks what they hold: zarvel-server
# with the headless programs below /usr, the units naming them there, the defaults, the
# documentation and the maintainer scripts, depending on nothing of Qt Gui or Widgets;
# zarvel-server-gui with the window program alone, depending on it. Neither holds anything of
# the worlds' folder. lintian, when installed, finds no error in either.
file(REMOVE_RECURSE "${OUT_DIR}")
find_program(SHLIBDEPS dpkg-shlibdeps)
if(NOT SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps is missing: install dpkg-dev and file (scripts/ensure-packages package)")
endif()
execute_process(COMMAND "${CPACK_COMMAND}" -G DEB --config "${BUILD_DIR}/CPackConfig.cmake"
        -B "${OUT_DIR}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(GLOB server "${OUT_DIR}/zarvel-server_${VERSION}_amd64.deb")
file(GLOB gui "${OUT_DIR}/zarvel-server-gui_${VERSION}_amd64.deb")
if(NOT status EQUAL 0 OR NOT server OR NOT gui)
    message(FATAL_ERROR "cpack -G DEB did not make both packages: ${status}\n${output}")
endif()

function(field package name out)
    execute_process(COMMAND dpkg-deb -f "${package}" ${name} OUTPUT_VARIABLE value
        OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(expect_depends package depends)
    foreach(wanted ${ARGN})
        if(NOT depends MATCHES "(^|, )${wanted}( |,|$)")
            message(FATAL_ERROR "${package} does not depend on ${wanted}: ${depends}")
        endif()
    endforeach()
endfunction()

field("${server}" Depends depends)
expect_depends(zarvel-server "${depends}" libc6 libqt6core6 libqt6network6 libsodium23 libsystemd0)
if(depends MATCHES "libqt6gui|libqt6widgets|libx11|libgl1|libglx|libegl|libxcb|libgtk")
    message(FATAL_ERROR "the headless zarvel-server depends on a window library: ${depends}")
endif()
field("${gui}" Depends depends)
expect_depends(zarvel-server-gui "${depends}" "zarvel-server \\(= ${VERSION}\\)" libqt6widgets6)

foreach(package "${server}" "${gui}")
    field("${package}" Maintainer maintainer)
    if(NOT maintainer MATCHES "^[^<>]+ <[^@<>]+@[^@<>]+\\.[a-z]+>$" OR maintainer MATCHES "localhost")
        message(FATAL_ERROR "no maintainer one can write to: '${maintainer}'")
    endif()
endforeach()

# What each package holds, and what it must not.
function(expect_listing package)
    cmake_parse_arguments(ARG "" "" "HOLDS;LACKS" ${ARGN})
    execute_process(COMMAND dpkg-deb -c "${package}" OUTPUT_VARIABLE listing)
    foreach(path ${ARG_HOLDS})
        string(FIND "${listing}" " ./${path}\n" at)
        if(at LESS 0)
            message(FATAL_ERROR "${package} lacks /${path}:\n${listing}")
        endif()
    endforeach()
    foreach(path ${ARG_LACKS})
        string(FIND "${listing}" " ./${path}" at)
        if(NOT at LESS 0)
            message(FATAL_ERROR "${package} holds /${path}:\n${listing}")
        endif()
    endforeach()
endfunction()
set(doc usr/share/doc/zarvel-server)
expect_listing("${server}"
    HOLDS usr/bin/zarvel-serverd usr/bin/zarvel-ctl usr/bin/zarvel-client
        usr/share/zarvel/zarvel.ini usr/share/zarvel/BOTS/vexari-fi.txt
        usr/share/zarvel/BOTS/vexari-en.txt ${doc}/README.md ${doc}/copyright ${doc}/changelog.gz
        usr/share/man/man1/zarvel-serverd.1.gz usr/share/man/man1/zarvel-ctl.1.gz
        usr/share/man/man1/zarvel-client.1.gz usr/lib/systemd/system/zarvel-server.service
        usr/lib/systemd/system/zarvel-server@.service
    LACKS usr/bin/zarvel-server\n var/ usr/share/doc/zarvel/)
expect_listing("${gui}"
    HOLDS usr/bin/zarvel-server usr/share/doc/zarvel-server-gui/copyright
        usr/share/doc/zarvel-server-gui/changelog.gz usr/share/man/man1/zarvel-server.1.gz
    LACKS usr/bin/zarvel-serverd usr/lib/ usr/share/zarvel/ var/)

execute_process(COMMAND dpkg-deb --ctrl-tarfile "${server}" OUTPUT_FILE "${OUT_DIR}/control.tar")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar tf control.tar WORKING_DIRECTORY "${OUT_DIR}"
    OUTPUT_VARIABLE scripts)
foreach(script postinst prerm postrm)
    if(NOT scripts MATCHES "(^|\n)(\\./)?${script}\n")
        message(FATAL_ERROR "zarvel-server has no ${script}:\n${scripts}")
    endif()
endforeach()

# The changelog's newest entry is this version.
execute_process(COMMAND dpkg-deb --fsys-tarfile "${server}" OUTPUT_FILE "${OUT_DIR}/data.tar")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf data.tar WORKING_DIRECTORY "${OUT_DIR}")
execute_process(COMMAND gzip -dc "${OUT_DIR}/${doc}/changelog.gz" OUTPUT_VARIABLE changelog)
if(NOT changelog MATCHES "^zarvel-server \\(${VERSION}\\) ")
    message(FATAL_ERROR "the changelog's newest entry is not ${VERSION}:\n${changelog}")
endif()

# The units run the programs where the package puts them, each on its world's folder.
set(units "${OUT_DIR}/usr/lib/systemd/system")
foreach(world "zarvel-server.service=/var/lib/zarvel"
        "zarvel-server@.service=/var/lib/zarvel/worlds/%i")
    string(REGEX REPLACE "=.*" "" unit "${world}")
    string(REGEX REPLACE ".*=" "" folder "${world}")
    file(READ "${units}/${unit}" text)
    foreach(line "Type=notify" "WatchdogSec=10s" "DynamicUser=yes" "User=zarvel"
            "StateDirectory=zarvel"
            "ExecStartPre=/usr/bin/zarvel-serverd --init --folder ${folder}"
            "ExecStart=/usr/bin/zarvel-serverd --headless --folder ${folder}"
            "ExecReload=/usr/bin/zarvel-ctl --folder ${folder} reload")
        string(FIND "${text}" "\n${line}\n" at)
        if(at LESS 0)
            message(FATAL_ERROR "${unit} lacks the line: ${line}\n${text}")
        endif()
    endforeach()
endforeach()

find_program(LINTIAN lintian)
if(LINTIAN)
    execute_process(COMMAND "${LINTIAN}" "${server}" "${gui}" OUTPUT_VARIABLE findings
        ERROR_VARIABLE findings)
    if(findings MATCHES "(^|\n)E: ")
        message(FATAL_ERROR "lintian finds errors:\n${findings}")
    endif()
    message(STATUS "lintian:\n${findings}")
else()
    message(STATUS "lintian is not installed: the packages' lint is left out")
endif()
