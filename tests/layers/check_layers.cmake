# Compiles one include at a time against a layer's view, as that layer's own sources are compiled.
set(cases
  # layer     header                     compiles
  "link       ports/discovery.h          NO"
  "link       ui/norq_dlg.h              NO"
  "download   ui/norq_dlg.h              NO"
  "download   ui/status_texts.h          NO"
  "download   ports/discovery.h          NO"
  "download   link/frame.h               YES"
  "ports      download/transfer_core.h   NO"
  "ui         ports/discovery.h          NO"
  "ui         app/startup.h              NO"
  "ui         download/transfer_core.h   YES"
  "cli        ui/norq_dlg.h              NO"
  "cli        ui/combo_model.h           NO"
  "cli        ui/dialog_host.h           NO"
  "cli        ui/windowless_host.h       NO"
  "cli        ui/status_texts.h          YES"
  "cli        download/transfer_core.h   YES"
  "cli        app/page/page_server.h     YES"
  "ui         app/page/page_state.h      NO"
  "page       ui/status_texts.h          NO"
  "page       download/transfer_core.h   NO"
  "page       ports/port_identity.h      YES")
set(failures "")
foreach(case ${cases})
  string(REGEX MATCHALL "[^ ]+" words "${case}")
  list(GET words 0 layer)
  list(GET words 1 header)
  list(GET words 2 expected)
  set(probe ${PROBE_DIR}/probe.cpp)
  file(WRITE ${probe} "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${LAYERS}/${layer} ${probe}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(result EQUAL 0)
    set(compiled YES)
  else()
    set(compiled NO)
  endif()
  if(NOT compiled STREQUAL expected)
    string(APPEND failures "  ${layer} including ${header}: compiles ${compiled}, expected ${expected}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "the layers do not hold:\n${failures}")
endif()
