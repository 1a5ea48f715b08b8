# cpack -G DEB in a build folder makes two Debian packages below /usr:
#   zarvel-server      the headless server zarvel-serverd, zarvel-ctl, zarvel-client, the
#                      systemd units, the default sayings and settings and the documentation;
#                      nothing of Qt Widgets or Qt Gui
#   zarvel-server-gui  the window program zarvel-server, which needs zarvel-server
# dpkg-shlibdeps finds the packages of the shared libraries the programs link. The worlds'
# folder /var/lib/zarvel belongs to the service (StateDirectory); the packages neither make
# nor remove it. The maintainer is ZARVEL_MAINTAINER (dist/CMakeLists.txt).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarvel-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server gui)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZARVEL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME zarvel-server)
string(CONCAT CPACK_COMPONENT_SERVER_DESCRIPTION
    "server of the Zarvel chat world, headless\n"
    "Zarvel is a small graphical chat world: a dance club on a tile grid whose\n"
    "clients speak a text protocol over TCP. This package holds the server\n"
    "without any window library, zarvel-serverd, and the systemd service that\n"
    "runs it (zarvel-server.service, and zarvel-server@NAME.service for more\n"
    "worlds), with zarvel-ctl for the operator's commands to a running server\n"
    "and zarvel-client, a console client for trying a server by hand.")
# debhelper's way: enabled and started on install, restarted on upgrade, stopped on removal.
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/dist/debian/postinst
    ${PROJECT_SOURCE_DIR}/dist/debian/prerm
    ${PROJECT_SOURCE_DIR}/dist/debian/postrm)

set(CPACK_DEBIAN_GUI_PACKAGE_NAME zarvel-server-gui)
string(CONCAT CPACK_COMPONENT_GUI_DESCRIPTION
    "server of the Zarvel chat world, with its operator window\n"
    "Zarvel is a small graphical chat world: a dance club on a tile grid whose\n"
    "clients speak a text protocol over TCP. This package holds zarvel-server,\n"
    "the same server with its operator window: Start and Stop, the server log,\n"
    "the packet viewer and the bot's window.")
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "zarvel-server (= ${PROJECT_VERSION})")
include(CPack)
