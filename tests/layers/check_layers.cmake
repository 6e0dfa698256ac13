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
  "page       ports/port_identity.h      YES"
  "page       station/port_station.h     NO"
  "page       app/line/production_line.h NO"
  "page       app/line/line_event.h      YES"
  "page       app/line/line_sinks.h      NO"
  "page       app/line/box_record.h      NO"
  "download   station/port_station.h     NO"
  "ui         station/port_station.h     NO"
  "station    download/transfer_core.h   YES"
  "station    link/comm_thread.h         YES"
  "station    ports/discovery.h          NO"
  "station    ui/status_texts.h          NO"
  "station    app/startup.h              NO"
  "station    app/console/output_channel.h NO"
  "console    station/port_station.h     YES"
  "console    ports/discovery.h          YES"
  "console    ui/status_texts.h          YES"
  "console    ui/norq_dlg.h              NO"
  "console    app/line/production_line.h NO"
  "console    app/cli/cli_options.h      NO"
  "line       app/console/output_channel.h YES"
  "line       station/port_station.h     YES"
  "line       app/cli/cli_options.h      NO"
  "line       app/line/line_options.h    YES"
  "line       app/cli/cli_settings.h     NO"
  "line       ui/norq_dlg.h              NO"
  "cli        station/port_station.h     YES"
  "cli        app/line/production_line.h YES")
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
