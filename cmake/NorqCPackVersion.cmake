# Read by cpack when it starts. cpack builds the tree (its preinstall step) only after it has
# named the package, so the version is stamped here first: otherwise a tree built before the last
# commit would be packaged under the old version with programs that print the new one.
if(CPACK_NORQ_STAMP_COMMAND)
  execute_process(COMMAND ${CPACK_NORQ_STAMP_COMMAND} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Could not stamp the version")
  endif()
endif()
file(STRINGS "${CPACK_NORQ_VERSION_FILE}" CPACK_PACKAGE_VERSION LIMIT_COUNT 1)
