# Runs luameta on one script and input and compares its output with a golden file.
# -DLUAMETA=<program> -DSCRIPT=<.lua> -DINPUT=<file in the working folder> -DEXPECTED=<file>
# [-DSTDIN=ON: the input is given on standard input]
if(STDIN)
  execute_process(COMMAND ${LUAMETA} ${SCRIPT} - INPUT_FILE ${INPUT}
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result)
else()
  execute_process(COMMAND ${LUAMETA} ${SCRIPT} ${INPUT}
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result)
endif()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "luameta ended with ${result}:\n${output}${errors}")
endif()
file(READ ${EXPECTED} expected)
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "luameta output differs from ${EXPECTED}:\n--- got\n${output}--- expected\n${expected}")
endif()
