# The command line's answers to bad and edge arguments: exit status and a piece of what it says.
# Run by CTest with -DSIM=<path of orlanx-sim> -DWORK=<a scratch directory>.
file(MAKE_DIRECTORY "${WORK}/a-directory")
file(WRITE "${WORK}/empty.bin" "")

# Each case: expected status | text expected in stdout or stderr | arguments ("^"-separated).
set(cases
  "2|not expected: bogus|bogus"
  "2|not expected: --bogus|--bogus^demo"
  "2|--seed: 1 required N missing|--seed"
  "2|--seed must be a whole number, not 'abc'|--seed^abc^demo"
  "2|--seed must be a whole number, not '-1'|--seed=-1^demo"
  "2|usage: orlanx-sim|"
  "0|commands:|--help"
  "0|usage: orlanx-sim midi [options]|midi^--help"
  "2|not expected: --bogus|machine^--bogus"
  "2|not expected: extra|demo^extra"
  "2|--instruments takes 1 to 8, not '9'|devices^--instruments=9"
  "2|--instruments takes 1 to 8, not '0'|devices^--instruments=0"
  "2|--instruments takes 1 to 8, not '2x'|devices^--instruments=2x"
  "2|not expected: --bogus|devices^--bogus"
  "2|what to show is missing|usb"
  "2|bogus not in {descriptors}|usb^bogus"
  "0|configuration descriptor|--quiet^usb^--full-speed^descriptors"
  "2|--port takes 1 to 4, not '5'|midi^--port=5"
  "2|--port takes 1 to 4, not 'abc'|midi^--port=abc"
  "2|--port takes 1 to 4, not '0'|midi^--port^0"
  "0|MidiOut1-2 -> ORLAN-X|--quiet^midi^--port^2"
  "0|MidiOut1-3 -> ORLAN-X|--quiet^midi^--port=3"
  "2|--instruments takes 1 to 8, not '9'|devices^--instruments^9"
  "0|usage: orlanx-sim machine [options]|machine^-h"
  "2|--json: cannot write|machine^--json^${WORK}/a-directory"
  "2|--sysex takes 2 to 4194304 bytes, not '-1'|midi^--sysex=-1"
  "2|--sysex takes 2 to 4194304 bytes, not '18446744073709551615'|midi^--sysex=18446744073709551615"
  "2|--sysex takes 2 to 4194304 bytes, not '1e3'|midi^--sysex=1e3"
  "2|--sysex excludes --file|midi^--sysex=10^--file=${WORK}/empty.bin"
  "2|not a file|midi^--file=${WORK}/a-directory"
  "2|not a file|midi^--file=${WORK}/missing.bin"
  "2|is empty|midi^--file=${WORK}/empty.bin"
  "2|not expected: --bogus|midi^--bogus"
)
set(failures 0)
foreach(case IN LISTS cases)
  string(FIND "${case}" "|" first)
  string(SUBSTRING "${case}" 0 ${first} expected)
  math(EXPR rest "${first} + 1")
  string(SUBSTRING "${case}" ${rest} -1 tail)
  string(FIND "${tail}" "|" second)
  string(SUBSTRING "${tail}" 0 ${second} text)
  math(EXPR rest "${second} + 1")
  string(SUBSTRING "${tail}" ${rest} -1 args)
  string(REPLACE "^" ";" args "${args}")
  execute_process(COMMAND "${SIM}" ${args} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${out}${err}" "${text}" at)
  if(NOT status STREQUAL expected OR at EQUAL -1)
    message(SEND_ERROR "orlanx-sim ${args}: status ${status} (expected ${expected}), output:\n${out}${err}\n"
                       "expected to contain: ${text}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# Same seed, same run.
execute_process(COMMAND "${SIM}" --seed 3 --quiet midi RESULT_VARIABLE first OUTPUT_VARIABLE one)
execute_process(COMMAND "${SIM}" --seed 3 --quiet midi RESULT_VARIABLE second OUTPUT_VARIABLE two)
if(NOT first EQUAL 0 OR NOT one STREQUAL two)
  message(SEND_ERROR "two runs with seed 3 differ (status ${first}, ${second})")
endif()
