# One include across a layer boundary, compiled the way the build compiles a
# source of the including layer (its library's include folders, definitions
# and language standard), checked against what the layer order says:
#   EXPECT=fails   the header must not be found: the layer does not see it;
#   EXPECT=builds  the header must be found and compile: the layer sees it.
# A "fails" row counts only for a header that exists under SOURCES and was
# not found; any other failure (a missing system header, say) fails the row.
# cmake -DCOMPILER=... -DSTANDARD=... -DINCLUDES=a|b -DDEFINITIONS=x|y -DSOURCES=src
#       -DHEADER=link/message.h -DEXPECT=fails|builds -DWORK=folder -P check_include.cmake
foreach(var COMPILER SOURCES HEADER EXPECT WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_include.cmake needs -D${var}=...")
  endif()
endforeach()

string(REPLACE "|" ";" includes "${INCLUDES}")
string(REPLACE "|" ";" definitions "${DEFINITIONS}")
list(TRANSFORM includes PREPEND "-I")
list(TRANSFORM definitions PREPEND "-D")

file(MAKE_DIRECTORY ${WORK})
set(probe ${WORK}/probe.cc)
file(WRITE ${probe} "#include \"${HEADER}\"\n")
execute_process(
  COMMAND ${COMPILER} ${STANDARD} -fsyntax-only ${definitions} ${includes} ${probe}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)

if(EXPECT STREQUAL "fails")
  if(NOT EXISTS ${SOURCES}/${HEADER})
    message(FATAL_ERROR "no ${SOURCES}/${HEADER}: the row probes nothing")
  endif()
  if(status EQUAL 0)
    message(FATAL_ERROR "${HEADER} compiled, but this layer must not see it")
  endif()
  string(FIND "${output}" "${HEADER}: No such file or directory" missing)
  if(missing EQUAL -1)
    message(FATAL_ERROR "${HEADER} failed to compile for another reason than its layer being out of sight:\n${output}")
  endif()
  message(STATUS "${HEADER} is out of this layer's sight, as it must be")
elseif(EXPECT STREQUAL "builds")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${HEADER} must be in this layer's sight and compile:\n${output}")
  endif()
  message(STATUS "${HEADER} is in this layer's sight")
else()
  message(FATAL_ERROR "EXPECT is fails or builds, not '${EXPECT}'")
endif()
