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
set(NORQ_PACKAGE_MAINTAINER "The Norq developers <norq@example.org>" CACHE STRING
    "Maintainer field of the Debian package")

# Where Debian looks for a package's copyright, in its machine-readable form: the licence text is
# LICENSE's (the one the Windows zip ships), each line indented and a blank line written " .".
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE)
file(STRINGS ${CMAKE_SOURCE_DIR}/LICENSE _norq_license_lines)
set(NORQ_LICENSE_TEXT "")
set(_norq_in_text OFF)
foreach(line IN LISTS _norq_license_lines)
  # The licence's own terms begin after its title and copyright line, which the fields above give.
  if(line MATCHES "^Permission is hereby granted")
    set(_norq_in_text ON)
  endif()
  if(NOT _norq_in_text)
    continue()
  endif()
  if(line STREQUAL "")
    string(APPEND NORQ_LICENSE_TEXT " .\n")
  else()
    string(APPEND NORQ_LICENSE_TEXT " ${line}\n")
  endif()
endforeach()
if(NOT _norq_in_text)
  message(FATAL_ERROR "LICENSE has no licence text (\"Permission is hereby granted ...\")")
endif()
string(REGEX REPLACE "\n$" "" NORQ_LICENSE_TEXT "${NORQ_LICENSE_TEXT}")
configure_file(${CMAKE_SOURCE_DIR}/dist/debian/copyright.in ${NORQ_GENERATED_DIR}/copyright @ONLY)
install(FILES ${NORQ_GENERATED_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/norq)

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
# The package's own files besides what cmake --install puts (NorqCPackStage.cmake): the Debian
# changelog, lintian's overrides, and the man pages compressed.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/NorqCPackStage.cmake)
set(CPACK_NORQ_VERSION_HEADER ${NORQ_GENERATED_DIR}/norq_version.h)
set(CPACK_NORQ_LINTIAN_OVERRIDES ${CMAKE_SOURCE_DIR}/dist/debian/lintian-overrides)
set(CPACK_NORQ_STRIP ${CMAKE_STRIP})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The page's HTTP library is opened at run time, where the dependency scan cannot see it.
if(NORQ_MICROHTTPD_PACKAGE)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${NORQ_MICROHTTPD_PACKAGE}")
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/dist/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
