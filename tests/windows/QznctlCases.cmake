# qznctl.exe run as a process through Wine against the simulated device: each
# step's exit status and output, and the files it writes byte for byte.
# cmake -DWINE=... -DQZNCTL=... -DSAMPLES=... -DWORK=... -P QznctlCases.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(ENV{QZN_SIMULATE} app)
set(ENV{QZN_SIM_FLASH} ${WORK}/flash.bin)

# Runs qznctl with the given arguments; fails unless the status is `status`
# and standard output matches `expect`.
function(step name status expect)
  execute_process(COMMAND ${WINE} ${QZNCTL} ${ARGN}
                  WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL status OR NOT out MATCHES "${expect}")
    message(FATAL_ERROR "${name}: qznctl ${ARGN}\nexit ${rc}, expected ${status}\n"
                        "standard output:\n${out}\nstandard error:\n${err}")
  endif()
  message(STATUS "${name}: ok")
endfunction()

function(same name a b)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${a} ${b} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: ${a} differs from ${b}")
  endif()
  message(STATUS "${name}: ok")
endfunction()

step("the device is listed" 0 "1 device\\(s\\) detected" list)
step("JSON status" 0 "\"input\": {[^}]*\"name\": \"HDMI\"" --json status)
step("an unknown command is a usage error" 64 "" frobnicate)
step("a number out of range is a usage error" 64 "" i2c-read 0x101 0 1)
file(WRITE ${WORK}/short.bit "not a bitstream")
step("a damaged bitstream is refused" 10 "" fpga-write ${WORK}/short.bit --yes)

# The write, its verification through a temporary file, and read-backs into a
# new file, over an existing one and to standard output (binary: a 0x0a byte
# must not come out as 0x0d 0x0a).
step("write and verify" 0 "verify: [0-9]+ bytes match" fpga-write ${SAMPLES}/sample.bit --yes --verify)
step("read back into a new file" 0 "" fpga-read ${WORK}/new.bit)
same("the new file holds the bitstream" ${WORK}/new.bit ${SAMPLES}/sample.bit)
file(WRITE ${WORK}/old.bit "an older read-back")
step("read back over an existing file" 0 "" fpga-read ${WORK}/old.bit)
same("the existing file was replaced" ${WORK}/old.bit ${SAMPLES}/sample.bit)
execute_process(COMMAND ${WINE} ${QZNCTL} fpga-read -
                WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE rc OUTPUT_FILE ${WORK}/stdout.bit ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "read back to standard output: exit ${rc}\n${err}")
endif()
same("standard output carries the bytes unchanged" ${WORK}/stdout.bit ${SAMPLES}/sample.bit)
file(GLOB left ${WORK}/*.part*)
if(left)
  message(FATAL_ERROR "temporary files were left: ${left}")
endif()

# The firmware update through the boot loader, Update.img from the current folder.
set(ENV{QZN_SIMULATE} boot)
file(COPY ${SAMPLES}/Update.img DESTINATION ${WORK})
step("firmware update through the boot loader" 0 "" update-firmware --yes)
file(REMOVE_RECURSE ${WORK})
