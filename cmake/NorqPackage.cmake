# What `cmake --install` puts under the prefix, and the Debian package CPack makes of it
# (cpack -G DEB in the build tree). cpack stamps the version afresh before it names the package,
# so a package always carries the version its programs print.
include_guard(GLOBAL)
include(GNUInstallDirs)

install(TARGETS norq boxsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${NORQ_GENERATED_DIR}/man/norq.1 ${NORQ_GENERATED_DIR}/man/boxsim.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# bash-completion loads completions/<command> the first time the command is completed.
install(FILES ${CMAKE_SOURCE_DIR}/dist/bash-completion/norq
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
# Where Debian looks for a package's copyright; the same notice as in the Windows zip.
install(FILES ${CMAKE_SOURCE_DIR}/dist/NOTICE.txt
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/norq RENAME copyright)

set(NORQ_PACKAGE_MAINTAINER "The Norq developers <norq@example.org>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norq)
set(CPACK_PACKAGE_VENDOR "The Norq developers")
set(CPACK_PACKAGE_CONTACT "${NORQ_PACKAGE_MAINTAINER}")
# Stamped afresh and read when cpack runs (NorqCPackVersion.cmake).
set(CPACK_PACKAGE_VERSION ${NORQ_VERSION_FULL})
set(CPACK_NORQ_VERSION_FILE ${NORQ_VERSION_FILE})
set(CPACK_NORQ_STAMP_COMMAND ${NORQ_STAMP_COMMAND})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/NorqCPackVersion.cmake)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "load firmware into a set-top box over a serial line")
# Lines of the long description as dpkg shows them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "norq loads a firmware image into a satellite receiver (a set-top box) over\n"
  "a serial line: start it, reset the box, and it answers the boot loader's\n"
  "requests with the image's bytes until the box has it all, telling in plain\n"
  "words what happened.\n"
  "boxsim plays a box's boot loader over a pseudo-terminal, to try norq\n"
  "without a box.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/NorqCPackManPages.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/dist/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
