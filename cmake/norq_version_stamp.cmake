# Stamps the version (cmake -P; see NorqVersion.cmake). Inputs: NORQ_SOURCE_DIR, NORQ_OUT_DIR,
# NORQ_PROJECT_VERSION, NORQ_MAN_PAGES (comma-separated), and for a Windows tree NORQ_MANIFEST_ARCH
# (X86 or amd64), which writes the program's manifest with the version in it.
#
# The version is the project's number, and in a git checkout which commit it is:
#   1.0.0                      the commit tagged v1.0.0, unchanged
#   1.0.0+git5.g1a2b3c4        five commits after the tag v1.0.0
#   1.0.0~git60.g1a2b3c4       no tag v1.0.0 yet: a snapshot on the way to 1.0.0
#   ... .dirty                 built from a tree with changes not committed
# The forms sort the way dpkg compares versions ('~' before the release, '+' after it), so a
# package of a later snapshot upgrades an earlier one. A source tree without git is the number.
cmake_minimum_required(VERSION 3.20)
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" _ok "${NORQ_PROJECT_VERSION}")
if(NOT _ok)
  message(FATAL_ERROR "project version '${NORQ_PROJECT_VERSION}' is not MAJOR.MINOR.PATCH")
endif()
set(major ${CMAKE_MATCH_1})
set(minor ${CMAKE_MATCH_2})
set(patch ${CMAKE_MATCH_3})

set(version ${NORQ_PROJECT_VERSION})
set(commits 0)
set(dirty 0)
set(date "")
find_program(NORQ_GIT git)
if(NORQ_GIT AND EXISTS "${NORQ_SOURCE_DIR}/.git")
  set(git ${NORQ_GIT} -C ${NORQ_SOURCE_DIR})
  execute_process(COMMAND ${git} rev-parse --short=7 HEAD
                  OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE no_head ERROR_QUIET)
  if(NOT no_head)
    execute_process(COMMAND ${git} describe --tags --exact-match --match "v${NORQ_PROJECT_VERSION}" HEAD
                    RESULT_VARIABLE not_tagged OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND ${git} rev-list --count "v${NORQ_PROJECT_VERSION}..HEAD"
                    OUTPUT_VARIABLE since_tag OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE no_tag ERROR_QUIET)
    # Untracked files do not count: a build tree inside the checkout must not make it dirty.
    # The refresh drops stale file times, which would otherwise count as changes.
    execute_process(COMMAND ${git} update-index -q --refresh OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND ${git} diff-index --quiet HEAD -- RESULT_VARIABLE changed ERROR_QUIET)
    if(changed)
      set(dirty 1)
    endif()
    execute_process(COMMAND ${git} log -1 --format=%cs HEAD
                    OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT not_tagged)
      set(commits 0)
    elseif(NOT no_tag)
      set(commits ${since_tag})
      set(version "${version}+git${commits}.g${hash}")
    else()
      execute_process(COMMAND ${git} rev-list --count HEAD
                      OUTPUT_VARIABLE commits OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      set(version "${version}~git${commits}.g${hash}")
    endif()
    if(dirty)
      if(version STREQUAL NORQ_PROJECT_VERSION)
        set(version "${version}+dirty")
      else()
        set(version "${version}.dirty")
      endif()
    endif()
  endif()
endif()
if(date STREQUAL "")
  # No commit to date it by: today, or SOURCE_DATE_EPOCH for a reproducible build.
  string(TIMESTAMP date "%Y-%m-%d" UTC)
endif()
# The fourth number of a Windows file version is 16 bits.
if(commits GREATER 65535)
  set(commits 65535)
endif()

set(NORQ_VERSION "${version}")
set(NORQ_VERSION_MAJOR ${major})
set(NORQ_VERSION_MINOR ${minor})
set(NORQ_VERSION_PATCH ${patch})
set(NORQ_VERSION_COMMITS ${commits})
set(NORQ_VERSION_DATE "${date}")
if(version STREQUAL NORQ_PROJECT_VERSION)
  set(NORQ_VERSION_FLAGS 0)
else()
  set(NORQ_VERSION_FLAGS VS_FF_PRERELEASE)
endif()

# configure_file leaves a file alone when its text is the same: nothing rebuilds needlessly.
configure_file(${NORQ_SOURCE_DIR}/cmake/norq_version.h.in ${NORQ_OUT_DIR}/norq_version.h @ONLY)
file(CONFIGURE OUTPUT ${NORQ_OUT_DIR}/norq_version.txt CONTENT "@NORQ_VERSION@\n" @ONLY)
string(REPLACE "," ";" man_pages "${NORQ_MAN_PAGES}")
foreach(page ${man_pages})
  configure_file(${NORQ_SOURCE_DIR}/dist/${page}.in ${NORQ_OUT_DIR}/man/${page} @ONLY)
endforeach()
if(NORQ_MANIFEST_ARCH)
  # The manifest's assembly version has four numbers, as the version resource's.
  configure_file(${NORQ_SOURCE_DIR}/src/ui/win32/norq.manifest.in ${NORQ_OUT_DIR}/norq.manifest @ONLY)
endif()
