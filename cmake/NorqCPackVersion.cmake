# Read by cpack when it runs: the version the last build stamped, not the one from configure time.
if(EXISTS "${CPACK_NORQ_VERSION_FILE}")
  file(STRINGS "${CPACK_NORQ_VERSION_FILE}" CPACK_PACKAGE_VERSION LIMIT_COUNT 1)
endif()
