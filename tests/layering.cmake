# Each layer includes only what lies beside or below it. Run with
# -DROOT=<source dir>; a forbidden include fails with the file and the line.
set(rules
  "src/card|controller/"
  "src/firmware/from|firmware/boot.h"
  "sim|card/|controller/|firmware/")
set(found "")
foreach(rule IN LISTS rules)
  string(REPLACE "|" ";" parts "${rule}")
  list(GET parts 0 dir)
  list(SUBLIST parts 1 -1 forbidden)
  file(GLOB_RECURSE sources "${ROOT}/${dir}/*.h" "${ROOT}/${dir}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      foreach(prefix IN LISTS forbidden)
        string(FIND "${line}" "\"${prefix}" at)
        if(at GREATER -1)
          file(RELATIVE_PATH name "${ROOT}" "${source}")
          string(APPEND found "\n  ${name}: ${line}")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "includes across layers:${found}")
endif()
