# cpack -G DEB in a build folder makes the Debian package zarvel-server below /usr: the
# programs, the default sayings and settings, the README and the systemd unit. dpkg-shlibdeps
# finds the packages of the shared libraries the programs link. The world folder
# /var/lib/zarvel belongs to the service (StateDirectory); the package neither makes nor
# removes it.
set(ZARVEL_PACKAGE_MAINTAINER "Zarvel maintainers <zarvel@localhost>" CACHE STRING
    "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarvel-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "server of the Zarvel chat world")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Server of Zarvel, a small graphical chat world: a dance club on a tile grid whose clients\n"
    "speak a text protocol over TCP. zarvel-server runs with an operator window or headless,\n"
    "zarvel-serverd without any window library (the systemd unit runs it), and zarvel-client\n"
    "is a console client for trying the server by hand.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZARVEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/dist/debian/postinst
    ${PROJECT_SOURCE_DIR}/dist/debian/prerm
    ${PROJECT_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
