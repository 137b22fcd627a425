# Turns the export list (one name a line, '#' starts a comment) into a linker
# version script that makes those names global and everything else local.
file(STRINGS ${IN} lines)
set(body "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "#.*$" "" line "${line}")
  string(STRIP "${line}" line)
  if(NOT line STREQUAL "")
    string(APPEND body "    ${line};\n")
  endif()
endforeach()
file(WRITE ${OUT} "{\n  global:\n${body}  local:\n    *;\n};\n")
