# Fails when a lower layer reaches above it:
# - a file of core/ or protocol/ includes the controller, another controller
#   header, a client's folder or a Qt header;
# - a file of core/, protocol/, transport/ or simulator/ includes a text table
#   (WindowResources.h, ViewerResource.h, anything named *Texts.h): those layers
#   report values, the words are the edge's;
# - a file of core/, protocol/ or service/ reads a widget (the surface's
#   getters) or includes the dialog surface: the service tells its client
#   through events and is told values;
# - a file of service/ includes a window's resources (its control IDs): those
#   belong to the window;
# - a file of the non-window code (UpdateFW/, common/, transport/, simulator/)
#   outside the window folders includes a Qt Widgets header.
# Run as: cmake -DROOT=<UpdateFW folder> -DREPO=<repository root> -P layers.cmake
cmake_policy(SET CMP0007 NEW)
if(NOT ROOT OR NOT REPO)
  message(FATAL_ERROR "usage: cmake -DROOT=<UpdateFW folder> -DREPO=<repository root> -P layers.cmake")
endif()

# The includes of a file, one header name each.
function(included_headers file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include")
  set(headers "")
  foreach(line ${lines})
    if(line MATCHES "[<\"]([^>\"]+)[>\"]")
      list(APPEND headers "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${headers}" PARENT_SCOPE)
endfunction()

set(faults "")

# core/ and protocol/: nothing above them.
file(GLOB_RECURSE lower ${ROOT}/core/* ${ROOT}/protocol/*)
if(NOT lower)
  message(FATAL_ERROR "no files under ${ROOT}/core or ${ROOT}/protocol")
endif()
# Controller headers: the two window controllers, the dialog surface and
# dispatcher seams, and anything of the controller folders or the clients.
set(forbidden
  "USB3Dlg\\.h" "DlgCommunication\\.h" "DialogSurface\\.h" "Dispatcher\\.h" "LoopDispatcher\\.h"
  "QtDispatcher\\.h" "device/" "fpga/" "qt/" "window/" "cli/" "qznctl/" "app/" "service/"
  "Q[A-Za-z]+(\\.h)?" "Qt[A-Za-z]*/")
# What reads a widget back: the surface's getters.
set(widget_reads
  GetControlText ListGetSelection ListItemData IsControlEnabled IsControlVisible ListItemText
  ListCount)
list(JOIN widget_reads "|" widget_reads)
foreach(f ${lower})
  included_headers(${f} headers)
  foreach(header ${headers})
    foreach(pattern ${forbidden})
      if(header MATCHES "^${pattern}")
        list(APPEND faults "${f}: includes ${header}")
        break()
      endif()
    endforeach()
  endforeach()
  file(STRINGS ${f} reads REGEX "(^|[^A-Za-z0-9_])(${widget_reads})[ \t]*\\(")
  foreach(line ${reads})
    string(STRIP "${line}" line)
    string(REPLACE ";" "" line "${line}")
    list(APPEND faults "${f}: reads a widget: ${line}")
  endforeach()
endforeach()
list(LENGTH lower lower_count)

# Text tables: below the edge no file includes one.
file(GLOB_RECURSE textless ${ROOT}/core/* ${ROOT}/protocol/* ${REPO}/transport/*
     ${REPO}/simulator/*)
foreach(f ${textless})
  included_headers(${f} headers)
  foreach(header ${headers})
    if(header MATCHES "(^|/)([A-Za-z]*Resources?|[A-Za-z]*Texts)\\.h$")
      list(APPEND faults "${f}: includes the text table ${header}")
    endif()
  endforeach()
endforeach()
list(LENGTH textless textless_count)

# The service: told values, it tells events; it neither reads a widget nor
# holds a surface or a Qt header.
file(GLOB_RECURSE service ${ROOT}/service/*)
foreach(f ${service})
  included_headers(${f} headers)
  foreach(header ${headers})
    if(header MATCHES "(^|/)DialogSurface\\.h$" OR header MATCHES "^Q[A-Za-z]+(\\.h)?$" OR
       header MATCHES "^Qt[A-Za-z]*/" OR header MATCHES "^(window|qt|qznctl|app)/" OR
       header MATCHES "(^|/)[A-Za-z]*Resources?\\.h$")
      list(APPEND faults "${f}: includes ${header}")
    endif()
  endforeach()
  file(STRINGS ${f} reads REGEX "(^|[^A-Za-z0-9_])(${widget_reads})[ \t]*\\(")
  foreach(line ${reads})
    string(STRIP "${line}" line)
    string(REPLACE ";" "" line "${line}")
    list(APPEND faults "${f}: reads a widget: ${line}")
  endforeach()
endforeach()
list(LENGTH service service_count)

# Qt Widgets: only in the windows' folders.
file(GLOB_RECURSE nonwindow ${ROOT}/* ${REPO}/common/* ${REPO}/transport/* ${REPO}/simulator/*)
set(widgets_headers
  "QtWidgets/.*" "QtWidgets" "QWidget" "QDialog" "QApplication" "QMessageBox" "QFileDialog"
  "QComboBox" "QPushButton" "QLabel" "QLineEdit" "QProgressBar" "QPlainTextEdit" "QMainWindow")
list(JOIN widgets_headers "|" widgets_headers)
set(window_folders "${ROOT}/window/" "${ROOT}/qt/" "${REPO}/common/qt/")
set(scanned 0)
foreach(f ${nonwindow})
  set(in_window FALSE)
  foreach(folder ${window_folders})
    string(FIND "${f}" "${folder}" at)
    if(at EQUAL 0)
      set(in_window TRUE)
    endif()
  endforeach()
  if(in_window)
    continue()
  endif()
  math(EXPR scanned "${scanned} + 1")
  included_headers(${f} headers)
  foreach(header ${headers})
    if(header MATCHES "^(${widgets_headers})$")
      list(APPEND faults "${f}: includes the Qt Widgets header ${header}")
    endif()
  endforeach()
endforeach()

message(STATUS "layers: ${lower_count} files of ${ROOT}/core and ${ROOT}/protocol checked for "
               "includes above them and widget reads")
message(STATUS "layers: ${service_count} files of ${ROOT}/service checked for surfaces, Qt "
               "headers and widget reads")
message(STATUS "layers: ${textless_count} files of ${ROOT}/core, ${ROOT}/protocol, "
               "${REPO}/transport and ${REPO}/simulator checked for text tables")
message(STATUS "layers: ${scanned} files of ${ROOT}, ${REPO}/common, ${REPO}/transport and "
               "${REPO}/simulator outside the window folders checked for Qt Widgets headers")
if(faults)
  # One line each, unwrapped, so that a fault can be searched for.
  foreach(fault ${faults})
    message(STATUS "layer fault: ${fault}")
  endforeach()
  list(LENGTH faults count)
  message(FATAL_ERROR "layers: ${count} layer faults")
endif()
message(STATUS "layers: no faults")
