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

# The manual page, written by the program's own tables (the settings, the exit statuses), like
# --help; dated by the changelog's release date, so that a rebuild gives the same page. A cross
# build runs the writer under its emulator.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md release_lines
    REGEX "^## [0-9.]+ \\([0-9-]+\\)$" LIMIT_COUNT 1)
string(REGEX MATCH "\\(([0-9-]+)\\)" _ "${release_lines}")
set(manual_date "${CMAKE_MATCH_1}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md)
set(manual_page ${CMAKE_CURRENT_BINARY_DIR}/packaging/positioning_gateway.8)
add_custom_command(OUTPUT ${manual_page} ${manual_page}.gz
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:gateway_manual_page> ${manual_date}
        > ${manual_page}
    COMMAND gzip -9nkf ${manual_page}
    DEPENDS gateway_manual_page)
add_custom_target(manual_page ALL DEPENDS ${manual_page}.gz)
install(FILES ${manual_page}.gz DESTINATION share/man/man8)

# Debian wants the changelog and the copyright in the package's doc directory, the changelog
# compressed reproducibly. Its entries are made from CHANGELOG.md, the one list of changes; the
# build stops when its newest release is not the project's version.
set(debian_changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog)
add_custom_command(OUTPUT ${debian_changelog}
    COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md
        -DOUTPUT=${debian_changelog} -DVERSION=${PROJECT_VERSION}
        -DMAINTAINER=${GATEWAY_PACKAGE_MAINTAINER}
        -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian_changelog.cmake
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian_changelog.cmake
    VERBATIM)
add_custom_command(OUTPUT ${debian_changelog}.gz
    COMMAND gzip -9nkf ${debian_changelog}
    DEPENDS ${debian_changelog})
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
# NEWS.Debian: what an upgrade changes in the service's behaviour (apt-listchanges shows it).
configure_file(${packaging_dir}/NEWS.Debian.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/NEWS.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packaging/NEWS.Debian.gz
    COMMAND gzip -9nkf ${CMAKE_CURRENT_BINARY_DIR}/packaging/NEWS.Debian
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/NEWS.Debian)
add_custom_target(package_news ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/NEWS.Debian.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/NEWS.Debian.gz ${packaging_dir}/copyright
    README.md DESTINATION ${doc_dir})
# The guides the README links to, beside it as in the repository.
install(DIRECTORY docs/ DESTINATION ${doc_dir}/docs FILES_MATCHING PATTERN "*.md")
install(FILES ${packaging_dir}/lintian-overrides DESTINATION share/lintian/overrides
    RENAME positioning-gateway)

# The map page, for a broker's WebSockets listener to serve (http_dir), and the broker's
# configuration that does it.
if(GATEWAY_MAP_PAGE_BUILT)
    install(FILES ${GATEWAY_MAP_PAGE_FILES} DESTINATION share/positioning-gateway/map)
endif()
install(FILES ${packaging_dir}/mosquitto-positioning-map.conf
    ${packaging_dir}/mosquitto-positioning.acl DESTINATION ${doc_dir}/examples)
install(FILES ${packaging_dir}/site.json DESTINATION ${doc_dir}/examples)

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
# adduser: the postinst creates the service user; procps: kill, for the unit's reload.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, procps")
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
