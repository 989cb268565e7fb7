# Install rules and the Debian package (CPack, DEB generator).
#
#   cmake -S . -B build/deb -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build/deb && (cd build/deb && cpack -G DEB)
#
# gives positioning-gateway_<version>_<arch>.deb; scripts/package builds it for amd64 and arm64.

set(GATEWAY_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the systemd units go")
set(GATEWAY_PACKAGE_MAINTAINER "positioning-gateway developers <positioning-gateway@example.com>"
    CACHE STRING "Maintainer field of the Debian package")

set(packaging_dir ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(doc_dir share/doc/positioning-gateway)

install(TARGETS positioning_gateway RUNTIME DESTINATION bin)
install(FILES
    ${packaging_dir}/positioning-gateway.service
    ${packaging_dir}/positioning-gateway-reboot.path
    ${packaging_dir}/positioning-gateway-reboot.service
    DESTINATION ${GATEWAY_SYSTEMD_UNIT_DIR})

# The template of the operator's /etc/positioning-gateway/gateway.env, which the postinst copies
# there when it is missing and no upgrade touches: packaging/gateway.env (every setting with its
# default, as the settings lists test reads it) with each setting commented out, so that only
# what the operator sets overrides the program's defaults and the unit's values.
file(READ ${packaging_dir}/gateway.env settings_text)
string(REGEX REPLACE "(^|\n)GATEWAY_" "\\1#GATEWAY_" settings_text "${settings_text}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/gateway.env "${settings_text}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${packaging_dir}/gateway.env)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/gateway.env
    DESTINATION share/positioning-gateway)

# Debian wants the changelog and the copyright in the package's doc directory, the changelog
# compressed reproducibly.
configure_file(${packaging_dir}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
    COMMAND gzip -9nkf ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz ${packaging_dir}/copyright
    README.md DESTINATION ${doc_dir})
install(FILES ${packaging_dir}/lintian-overrides DESTINATION share/lintian/overrides
    RENAME positioning-gateway)

# The map page, for a broker's WebSockets listener to serve (http_dir), and the broker's
# configuration that does it.
if(GATEWAY_MAP_PAGE_BUILT)
    install(FILES ${GATEWAY_MAP_PAGE_FILES} DESTINATION share/positioning-gateway/map)
endif()
install(FILES ${packaging_dir}/mosquitto-positioning-map.conf DESTINATION ${doc_dir}/examples)

# ---- CPack ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME positioning-gateway)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${GATEWAY_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gateway between a serial positioning master and MQTT")
# CPack puts the summary first; this is the long description after it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A headless service that drives a positioning master over a serial line
(Modbus RTU), keeps the latest positions of its tags and answers position
requests over MQTT. It runs as the systemd service positioning-gateway,
configured in /etc/positioning-gateway/gateway.env. The service runs
unprivileged in a sandbox; a reboot command over MQTT is carried out by a
path unit.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser: the postinst creates the service user.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# No conffiles: the operator's settings file belongs to the maintainer scripts, so an upgrade never
# stops at a conffile prompt.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${packaging_dir}/preinst ${packaging_dir}/postinst ${packaging_dir}/prerm ${packaging_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A cross build's toolchain file names the target's Debian architecture; a native build's is
# the host's.
if(NOT GATEWAY_DEB_ARCHITECTURE)
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE GATEWAY_DEB_ARCHITECTURE
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${GATEWAY_DEB_ARCHITECTURE})
include(CPack)
