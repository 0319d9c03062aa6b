# The windows preset's dependencies, which Debian has for Linux only: the
# header-only nlohmann-json and CLI11 are taken from their own include folders
# (never /usr/include itself, whose Linux headers would shadow mingw's), and
# GoogleTest is cross-built from its sources.
set(QZN_WINDOWS_INCLUDE ${CMAKE_BINARY_DIR}/windows-include)
set(QZN_WINDOWS_PACKAGES ${CMAKE_BINARY_DIR}/windows-packages)

function(qzn_header_package name target folder version)
  if(NOT EXISTS ${folder})
    message(FATAL_ERROR "${folder} not found: install ${name}'s Debian package (scripts/setup test)")
  endif()
  file(COPY ${folder} DESTINATION ${QZN_WINDOWS_INCLUDE})
  set(dir ${QZN_WINDOWS_PACKAGES}/${name})
  file(WRITE ${dir}/${name}Config.cmake
    "if(NOT TARGET ${target})\n"
    "  add_library(${target} INTERFACE IMPORTED)\n"
    "  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${QZN_WINDOWS_INCLUDE})\n"
    "endif()\n")
  file(WRITE ${dir}/${name}ConfigVersion.cmake
    "set(PACKAGE_VERSION ${version})\n"
    "set(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
  set(${name}_DIR ${dir} CACHE PATH "" FORCE)
endfunction()

qzn_header_package(nlohmann_json nlohmann_json::nlohmann_json /usr/include/nlohmann 3)
qzn_header_package(CLI11 CLI11::CLI11 /usr/include/CLI 2)

if(QZN_BUILD_TESTS)
  set(QZN_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources (Debian: googletest)")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${QZN_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# Wine's first start makes its prefix and leaves services running that hold
# the starting process's output open: a build step starting Wine then never
# ends. Started here with their output in a file, they no longer hold a pipe.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/wineboot.log
                  ERROR_FILE ${CMAKE_BINARY_DIR}/wineboot.log)
endif()
