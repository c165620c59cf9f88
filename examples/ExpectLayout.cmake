# Runs the demo (DEMO, with ARGUMENTS separated by '|') and passes when it
# exits 0 with output a reader can follow: every line but the library's trace
# lines fits in 80 columns; a story says what the pieces of a trace line are
# before the first one, announces each run of trace lines right before it
# (a paragraph starting "  Next, "), names the component states, counts what
# it declares alike in its title and its figures, and ends with the peak
# memory and its verdict; the help names the memory per million products.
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
               "KorComponentCreated=0," "KorComponentDeleted=2,"
               "\n  every step gave the expected results\n$")
  # One count of what the story declares, in its title and its figures: the
  # products, their data object and the bought-in part.
  string(REGEX MATCH "declares ([0-9]+) components[ \n]+\\(([0-9]+)[ \n]+products" title "${text}")
  set(declared "${CMAKE_MATCH_1}")
  set(products "${CMAKE_MATCH_2}")
  string(REGEX MATCH "\nFigures for the ([0-9]+) components" figures "${text}")
  set(counted "${CMAKE_MATCH_1}")
  if(declared STREQUAL "" OR NOT declared STREQUAL counted)
    string(APPEND problems "the title declares '${declared}' components, the figures "
                           "count '${counted}'\n")
  elseif(NOT products STREQUAL "")
    math(EXPR expected "${products} + 2")
    if(NOT declared EQUAL expected)
      string(APPEND problems "${declared} components declared for ${products} products\n")
    endif()
  endif()
endif()
foreach(pattern IN LISTS required)
  if(NOT text MATCHES "${pattern}")
    string(APPEND problems "no output matches '${pattern}'\n")
  endif()
endforeach()

if(NOT problems STREQUAL "")
  message(FATAL_ERROR "kelvane-demo ${ARGUMENTS}:\n${problems}")
endif()
