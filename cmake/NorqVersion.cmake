# One place for the version. The number is the project's (project() in the top CMakeLists.txt);
# in a git checkout, git describe adds which commit it is. It is stamped at every build, not only
# at configure time, so that a commit made since is never shipped under an older name. Everything
# that shows a version reads what the stamp wrote:
#   generated/norq_version.h    NORQ_VERSION and the numeric parts, for C++ and the .rc files
#   generated/norq_version.txt  the version alone, for CPack, the Windows zip and the tests
#   generated/man/*.1           the man pages, from dist/*.1.in
#   generated/norq.manifest     Norq.exe's manifest (Windows trees), from src/ui/win32/norq.manifest.in
#
#   norq_use_version(target)                 lets the target #include "norq_version.h"
#   norq_add_version_resource(target DESCRIPTION text)
#                                            gives a Windows program a version resource
include_guard(GLOBAL)

set(NORQ_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
set(NORQ_VERSION_FILE "${NORQ_GENERATED_DIR}/norq_version.txt")
set(NORQ_MAN_PAGES norq.1 boxsim.1)

# A list would be split into separate arguments on the way; commas survive.
string(REPLACE ";" "," _norq_man_pages "${NORQ_MAN_PAGES}")
set(NORQ_MANIFEST_ARCH "")
set(_norq_byproducts)
if(WIN32)
  # Norq.exe's manifest, written with the version like the rest.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(NORQ_MANIFEST_ARCH amd64)
  else()
    set(NORQ_MANIFEST_ARCH X86)
  endif()
  set(_norq_byproducts ${NORQ_GENERATED_DIR}/norq.manifest)
endif()
set(NORQ_STAMP_COMMAND ${CMAKE_COMMAND}
  -DNORQ_SOURCE_DIR=${CMAKE_SOURCE_DIR} -DNORQ_OUT_DIR=${NORQ_GENERATED_DIR}
  -DNORQ_PROJECT_VERSION=${PROJECT_VERSION} -DNORQ_MAN_PAGES=${_norq_man_pages}
  -DNORQ_MANIFEST_ARCH=${NORQ_MANIFEST_ARCH}
  -P ${CMAKE_SOURCE_DIR}/cmake/norq_version_stamp.cmake)
# Once now, so that the files exist for whatever reads them before the first build.
execute_process(COMMAND ${NORQ_STAMP_COMMAND} RESULT_VARIABLE _norq_stamp_result)
if(NOT _norq_stamp_result EQUAL 0)
  message(FATAL_ERROR "Could not stamp the version")
endif()
file(STRINGS ${NORQ_VERSION_FILE} NORQ_VERSION_FULL LIMIT_COUNT 1)
message(STATUS "Norq version ${NORQ_VERSION_FULL}")

set(_norq_man_outputs)
foreach(page ${NORQ_MAN_PAGES})
  list(APPEND _norq_man_outputs ${NORQ_GENERATED_DIR}/man/${page})
endforeach()
# The stamp rewrites a file only when its text changes, so an unchanged version rebuilds nothing.
add_custom_target(norq_version ALL
  COMMAND ${NORQ_STAMP_COMMAND}
  BYPRODUCTS ${NORQ_GENERATED_DIR}/norq_version.h ${NORQ_VERSION_FILE} ${_norq_man_outputs} ${_norq_byproducts}
  COMMENT "Stamping the version"
  VERBATIM)

function(norq_use_version target)
  add_dependencies(${target} norq_version)
  target_include_directories(${target} PRIVATE ${NORQ_GENERATED_DIR})
endfunction()

# A VERSIONINFO resource for any Windows executable of ours: file and product version are the
# stamped ones, so Explorer's Properties and installers show what `norq -V` shows.
function(norq_add_version_resource target)
  cmake_parse_arguments(V "" "DESCRIPTION" "" ${ARGN})
  if(NOT V_DESCRIPTION)
    message(FATAL_ERROR "norq_add_version_resource(${target}): DESCRIPTION is required")
  endif()
  # Once per program: two version resources would not link.
  get_target_property(done ${target} NORQ_VERSION_RESOURCE)
  if(done)
    return()
  endif()
  set_target_properties(${target} PROPERTIES NORQ_VERSION_RESOURCE ON)
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  set(NORQ_RC_DESCRIPTION "${V_DESCRIPTION}")
  set(NORQ_RC_INTERNAL_NAME "${output_name}")
  set(NORQ_RC_FILE_NAME "${output_name}${CMAKE_EXECUTABLE_SUFFIX}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  norq_use_version(${target})
  # windres does not scan the header it includes; without this a new version would leave the
  # resource as it was.
  set_source_files_properties(${rc} TARGET_DIRECTORY ${target}
                              PROPERTIES OBJECT_DEPENDS ${NORQ_GENERATED_DIR}/norq_version.h)
endfunction()
