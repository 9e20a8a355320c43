# Install rules and the Debian package. The unit is written with the binary's installed path,
# so the prefix is chosen when configuring (CMAKE_INSTALL_PREFIX), not at install time.

include(GNUInstallDirs)

set(QALBOT_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where qalbot.service is installed, relative to the prefix unless absolute")
option(QALBOT_DEBIAN_PACKAGE "Lay out the documentation as a Debian package expects it" OFF)

set(QALBOT_INSTALLED_PATH "${CMAKE_INSTALL_FULL_SBINDIR}/qalbot")
configure_file(dist/qalbot.service.in qalbot.service @ONLY)

install(TARGETS qalbot RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${PROJECT_BINARY_DIR}/qalbot.service DESTINATION ${QALBOT_SYSTEMD_UNIT_DIR})

if(QALBOT_DEBIAN_PACKAGE)
  # Debian keeps manual pages and changelogs compressed, without timestamps.
  foreach(pair "dist/qalbot.8:qalbot.8.gz" "dist/debian/changelog:changelog.Debian.gz")
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 compressed)
    add_custom_command(OUTPUT ${compressed}
      COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/${source} > ${compressed}
      DEPENDS ${PROJECT_SOURCE_DIR}/${source})
    list(APPEND debian_documents ${PROJECT_BINARY_DIR}/${compressed})
  endforeach()
  add_custom_target(debian_documents ALL DEPENDS ${debian_documents})
  install(FILES ${PROJECT_BINARY_DIR}/qalbot.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.Debian.gz dist/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES dist/qalbot.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT "The qalbot developers <dev@qalbot.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "announce this host to the local network (who service)")
set(CPACK_PACKAGE_DESCRIPTION "qalbot broadcasts a host-status packet of the who service to the local\n\
network every 180 seconds: the host's short name, the time it was sent and the\n\
time the system was last started. Status daemons of the who service on other\n\
hosts receive it. It runs as a systemd service under a dynamic user that holds\n\
only the right to bind the service's port.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
