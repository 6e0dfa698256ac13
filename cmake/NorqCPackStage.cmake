# Run by cpack on the staged files before it builds the package (and its md5sums): what a Debian
# package has besides the files cmake --install puts.
file(GLOB doc_dirs LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*/share/doc/norq")
list(LENGTH doc_dirs found)
if(NOT found EQUAL 1)
  message(FATAL_ERROR "no share/doc/norq staged under ${CPACK_TEMPORARY_DIRECTORY}")
endif()
get_filename_component(share "${doc_dirs}" DIRECTORY)
get_filename_component(share "${share}" DIRECTORY)

# Debian ships man pages, changelogs and the like compressed with gzip -9n (no name, no time, so
# the package is the same every time).
function(norq_gzip file)
  execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endfunction()

file(GLOB pages "${share}/man/man1/*.1")
if(NOT pages)
  message(FATAL_ERROR "no man pages staged under ${share}/man/man1")
endif()
foreach(page ${pages})
  norq_gzip(${page})
endforeach()

# The changelog of a package built from the project's own source: one entry, for the version
# packaged, dated by its commit. The project's history is its git log. The package is native
# (its version has no Debian revision: it is the program's own), so Debian's name for it is
# changelog.gz, not the changelog.Debian.gz of a package made from someone else's release.
file(STRINGS "${CPACK_NORQ_VERSION_HEADER}" date_line REGEX "NORQ_VERSION_DATE")
string(REGEX MATCH "[0-9]+-[0-9]+-[0-9]+" date "${date_line}")
execute_process(COMMAND date -u -R -d "${date} 00:00:00" OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed)
if(failed OR stamp STREQUAL "")
  message(FATAL_ERROR "cannot date the changelog from '${date_line}'")
endif()
file(WRITE "${doc_dirs}/changelog"
  "norq (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n"
  "\n"
  "  * Norq ${CPACK_PACKAGE_VERSION}, packaged from the project's source. What\n"
  "    changed is told by the project's history (git log).\n"
  "\n"
  " -- ${CPACK_PACKAGE_CONTACT}  ${stamp}\n")
norq_gzip("${doc_dirs}/changelog")

# What lintian would say wrongly of this package, each with the reason beside it.
file(MAKE_DIRECTORY "${share}/lintian/overrides")
configure_file("${CPACK_NORQ_LINTIAN_OVERRIDES}" "${share}/lintian/overrides/norq" COPYONLY)

# cpack's strip leaves the compiler's notes (.comment), which nothing reads; dh_strip drops them
# the same way.
file(GLOB programs "${share}/../bin/*")
foreach(program ${programs})
  execute_process(COMMAND ${CPACK_NORQ_STRIP} --remove-section=.comment --remove-section=.note ${program}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "strip ${program} failed")
  endif()
endforeach()
