# Runs castplug_jsoncmd on the script and compares its output with the expected text.
execute_process(COMMAND ${TOOL} --clients 2 --plugins k=kantar
                INPUT_FILE ${SCRIPT} OUTPUT_VARIABLE out RESULT_VARIABLE rc
                WORKING_DIRECTORY ${WORKDIR})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "castplug_jsoncmd failed: ${rc}")
endif()
file(READ ${EXPECTED} expected)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "unexpected output:\n${out}\nexpected:\n${expected}")
endif()
