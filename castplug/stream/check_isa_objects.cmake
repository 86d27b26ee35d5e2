cmake_policy(SET CMP0007 NEW)
# Fails when an instruction-set build's object defines a weak (shared inline) function: the
# linker would keep one copy for all builds, perhaps one the processor cannot run.
# -DNM=<nm> -DOBJECTS=<object|object|...>
string(REPLACE "|" ";" objects "${OBJECTS}")
list(REMOVE_ITEM objects "")
set(found "")
foreach(object IN LISTS objects)
  execute_process(COMMAND ${NM} -C --defined-only ${object}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${object}: ${rc}")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  foreach(line IN LISTS lines)
    if(line MATCHES " [WVu] " AND NOT line MATCHES "DW\\.ref\\.")
      string(APPEND found "${object}: ${line}\n")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "shared inline code in the instruction-set builds:\n${found}")
endif()
message(STATUS "isa objects: no shared inline code")
