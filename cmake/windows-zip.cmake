# qznctl.exe with its README as a .zip beside the build (target qznctl_zip,
# also built by default).
set(QZN_ZIP_NAME qznctl-${PROJECT_VERSION}-windows-x86_64)
set(QZN_ZIP_STAGE ${CMAKE_BINARY_DIR}/zip/${QZN_ZIP_NAME})
set(QZN_ZIP ${CMAKE_BINARY_DIR}/${QZN_ZIP_NAME}.zip)
add_custom_command(
  OUTPUT ${QZN_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QZN_ZIP_STAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QZN_ZIP_STAGE}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:qznctl> ${QZN_ZIP_STAGE}/qznctl.exe
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/cmake/windows-README.txt ${QZN_ZIP_STAGE}/README.txt
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/zip
          ${CMAKE_COMMAND} -E tar cf ${QZN_ZIP} --format=zip ${QZN_ZIP_NAME}
  DEPENDS qznctl ${PROJECT_SOURCE_DIR}/cmake/windows-README.txt
  COMMENT "Packing ${QZN_ZIP_NAME}.zip"
  VERBATIM)
add_custom_target(qznctl_zip ALL DEPENDS ${QZN_ZIP})
