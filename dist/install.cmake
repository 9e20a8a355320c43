# Install rules. The unit is written with the binary's installed path,
# so the prefix is chosen when configuring (CMAKE_INSTALL_PREFIX), not at install time.

include(GNUInstallDirs)

set(QALBOT_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where qalbot.service is installed, relative to the prefix unless absolute")

set(QALBOT_INSTALLED_PATH "${CMAKE_INSTALL_FULL_SBINDIR}/qalbot")
configure_file(dist/qalbot.service.in qalbot.service @ONLY)
# The manual page names the release it documents.
configure_file(dist/qalbot.8.in qalbot.8 @ONLY)

install(TARGETS qalbot RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${PROJECT_BINARY_DIR}/qalbot.service DESTINATION ${QALBOT_SYSTEMD_UNIT_DIR})

install(FILES ${PROJECT_BINARY_DIR}/qalbot.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
