# Runs the demo (DEMO, with ARGUMENTS separated by '|') and passes when it
# exits 0 with output a reader can follow: every line but the library's trace
# lines fits in 80 columns; a story says what the pieces of a trace line are
# before the first one, announces each run of trace lines right before it
# (a paragraph starting "  Next, "), and ends with the peak memory and its
# verdict; the help names the memory per million products.
string(REPLACE "|" ";" arguments "${ARGUMENTS}")
execute_process(COMMAND "${DEMO}" ${arguments}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "kelvane-demo ${ARGUMENTS}: status ${status}\n${out}${err}")
endif()

# Brackets and semicolons would split the list of lines wrongly.
string(REPLACE ";" "," text "${out}")
string(REPLACE "[" "(" text "${text}")
string(REPLACE "]" ")" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

set(problems "")
set(number 0)
set(explained OFF)
set(announced OFF)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(line MATCHES "^(<\\*\\* KorTom Debug |\\.\\.\\.   KorTomKO E_FAIL \\(usage\\) )\"")
    if(NOT explained)
      string(APPEND problems "line ${number}: a trace line before the pieces are explained\n")
    endif()
    if(NOT announced)
      string(APPEND problems "line ${number}: a trace line not announced right before: ${line}\n")
    endif()
    continue()
  endif()
  string(LENGTH "${line}" width)
  if(width GREATER 80)
    string(APPEND problems "line ${number}: ${width} columns: ${line}\n")
  endif()
  if(line MATCHES "^  source line  ")
    set(explained ON)
  endif()
  if(line MATCHES "^  Next, ")
    set(announced ON)
  elseif(NOT line MATCHES "^    [^ ]")
    set(announced OFF)
  endif()
endforeach()

if(ARGUMENTS STREQUAL "--help")
  set(required "^Usage: kelvane-demo \\(--products N\\)" "MiB per million products")
else()
  set(required "\n  source line  " "\n  Next, " "\n  peak resident memory "
               "\n  every step gave the expected results\n$")
endif()
foreach(pattern IN LISTS required)
  if(NOT text MATCHES "${pattern}")
    string(APPEND problems "no output matches '${pattern}'\n")
  endif()
endforeach()

if(NOT problems STREQUAL "")
  message(FATAL_ERROR "kelvane-demo ${ARGUMENTS}:\n${problems}")
endif()
