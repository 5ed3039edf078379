# `orlanx-sim midi` with files: every byte that came back is written out, the figures go to JSON,
# and the exit status tells whether well-formed MIDI came back unchanged.
# Run by CTest with -DSIM=<path of orlanx-sim> -DWORK=<a scratch directory>.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/a-directory")

# check(<message> <condition...>): an error with the message unless the condition holds.
function(check message)
  if(NOT (${ARGN}))
    message(SEND_ERROR "${message}")
  endif()
endfunction()

function(run expected)
  execute_process(COMMAND "${SIM}" --quiet midi ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT status STREQUAL expected)
    message(SEND_ERROR "orlanx-sim midi ${ARGN}: status ${status} (expected ${expected}), output:\n${out}${err}")
  endif()
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

function(hex_of path variable)
  file(READ "${path}" bytes HEX)
  set(${variable} "${bytes}" PARENT_SCOPE)
endfunction()

# A generated dump comes back whole, and its figures say so.
run(0 --sysex=300 --out=${WORK}/dump.syx --json=${WORK}/dump.json)
hex_of("${WORK}/dump.syx" dump)
string(LENGTH "${dump}" digits)
check("the 300-byte dump came back as ${digits} hex digits" digits EQUAL 600)
check("the dump came back as ${dump}" dump MATCHES "^f0.*f7$")
file(READ "${WORK}/dump.json" json)
string(JSON readBack GET "${json}" bytesReadBack)
string(JSON wellFormed GET "${json}" wellFormed)
check("figures of the dump: ${json}" readBack EQUAL 300 AND wellFormed)

# The same bytes sent from a file come back the same.
run(0 --file=${WORK}/dump.syx --out=${WORK}/again.syx)
hex_of("${WORK}/again.syx" again)
check("the dump sent from a file came back as ${again}" again STREQUAL dump)

# Running status is not byte for byte: the instrument gets every status byte, and that is no failure.
execute_process(COMMAND sh -c "printf '\\220\\074\\144\\076\\144' > '${WORK}/running.mid'")
run(0 --port=2 --file=${WORK}/running.mid --out=${WORK}/running.out --json=${WORK}/running.json)
hex_of("${WORK}/running.out" running)
check("running status came back as ${running}" running STREQUAL "903c64903e64")
file(READ "${WORK}/running.json" json)
string(JSON wellFormed GET "${json}" wellFormed)
check("running status counted as well-formed: ${json}" NOT wellFormed)

# Port 4 has no input: nothing comes back, and the file says so by being empty.
run(0 --port=4 --file=${WORK}/dump.syx --out=${WORK}/port4.out)
file(SIZE "${WORK}/port4.out" size)
check("port 4 brought back ${size} bytes" size EQUAL 0)

# Files that cannot be written are refused before the run.
run(2 --out=${WORK}/a-directory)
check("an --out directory: ${output}" output MATCHES "cannot write")
run(2 --json=${WORK}/no/such/folder/figures.json)
check("a --json path in no folder: ${output}" output MATCHES "cannot write")
