# Fails when a file of the bottom layer or of the protocol objects includes the
# controller, another controller header, or a Qt header: those layers must
# build and run without them. Run as: cmake -DROOT=<UpdateFW folder> -P layers.cmake
file(GLOB_RECURSE files ${ROOT}/core/* ${ROOT}/protocol/*)
if(NOT files)
  message(FATAL_ERROR "no files under ${ROOT}/core or ${ROOT}/protocol")
endif()
# Controller headers: the two window controllers, the dialog surface and
# dispatcher seams, and anything of the controller folders or the clients.
set(forbidden
  "USB3Dlg\\.h" "DlgCommunication\\.h" "DialogSurface\\.h" "Dispatcher\\.h" "LoopDispatcher\\.h"
  "QtDispatcher\\.h" "device/" "fpga/" "qt/" "cli/" "app/" "service/"
  "Q[A-Za-z]+(\\.h)?" "Qt[A-Za-z]*/")
set(faults "")
foreach(f ${files})
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${lines})
    string(REGEX MATCH "[<\"]([^>\"]+)[>\"]" _ "${line}")
    set(header "${CMAKE_MATCH_1}")
    foreach(pattern ${forbidden})
      if(header MATCHES "^${pattern}$" OR header MATCHES "^${pattern}")
        list(APPEND faults "${f}: ${line}")
        break()
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "layer includes above it:\n${text}")
endif()
list(LENGTH files count)
message(STATUS "layers: ${count} files include nothing above them")
