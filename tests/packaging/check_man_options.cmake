# Checks that a manual page made by help2man names every option the
# program's --help shows:
#   cmake -DPROGRAM=... [-DSUBCOMMAND=info] -DPAGE=<page>.1 -P check_man_options.cmake
# An option is a word of the help's left column that starts with - or --
# ("-p,--port PORT" gives -p and --port). The page counts as naming it where
# its roff text, with the escapes \- and \fB...\fR undone, has the option as
# a word of its own.
foreach(var PROGRAM PAGE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(help_command ${PROGRAM})
if(SUBCOMMAND)
  list(APPEND help_command ${SUBCOMMAND})
endif()
execute_process(COMMAND ${help_command} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${help_command} --help exited with ${rc}")
endif()

# Option rows: two spaces of indent, then the option column.
string(REPLACE ";" "\\;" help "${help}")
string(REPLACE "\n" ";" lines "${help}")
set(options)
foreach(line IN LISTS lines)
  if(line MATCHES "^  +(-[^ ]*( [^ -][^ ]*)?(, *-[^ ]*)*)")
    string(REGEX MATCHALL "(^|[ ,])--?[A-Za-z0-9][A-Za-z0-9-]*" found "${CMAKE_MATCH_1}")
    foreach(option IN LISTS found)
      string(REGEX REPLACE "^[ ,]" "" option "${option}")
      list(APPEND options ${option})
    endforeach()
  endif()
endforeach()
list(REMOVE_DUPLICATES options)
list(LENGTH options count)
if(count LESS 2)
  message(FATAL_ERROR "found ${count} options in the help of ${help_command}: the help's layout is not the one expected")
endif()

file(READ ${PAGE} page)
string(REPLACE "\\-" "-" page "${page}")
string(REGEX REPLACE "\\\\f[BIRP]" "" page "${page}")
set(missing)
foreach(option IN LISTS options)
  string(REGEX REPLACE "([][+.*?^$()|\\\\])" "\\\\\\1" pattern "${option}")
  if(NOT page MATCHES "(^|[^A-Za-z0-9-])${pattern}([^A-Za-z0-9-]|$)")
    list(APPEND missing ${option})
  endif()
endforeach()
if(missing)
  list(JOIN missing " " missing)
  message(FATAL_ERROR "${PAGE} lacks options of ${help_command} --help: ${missing}")
endif()
list(JOIN options " " options)
message(STATUS "${PAGE}: all ${count} options of --help: ${options}")
