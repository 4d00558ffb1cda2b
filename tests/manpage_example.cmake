# cmake -DPAGE=man/walker.3 -DSOURCE=<source dir> -DSECTION=<heading>
#       -DTEMPLATE=<file> -DOUT=<file> -P manpage_example.cmake
#
# Writes OUT: TEMPLATE with @EXAMPLE@ replaced by the first example
# (.EX to .EE) of walker(3)'s section ".SS SECTION", its roff escapes undone,
# and @LINE@ and @PAGE@ by where it stands on the page, for a #line. Fails
# when the section or its example is gone, so that the test built from it
# cannot pass without it.
cmake_minimum_required(VERSION 3.25)  # the policies of today: no @VAR@ in quoted arguments
file(READ "${SOURCE}/${PAGE}" page)
string(FIND "${page}" "\n.SS ${SECTION}\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PAGE}: no section '${SECTION}'")
endif()
string(SUBSTRING "${page}" ${at} -1 rest)
string(LENGTH "\n.SS ${SECTION}\n" headLen)
string(SUBSTRING "${rest}" ${headLen} -1 body)
string(REGEX MATCH "\n\\.S[SH] " nextHead "${body}")
string(FIND "${body}" "\n.EX\n" ex)
if(nextHead)
  string(FIND "${body}" "${nextHead}" next)
else()
  string(LENGTH "${body}" next)
endif()
if(ex EQUAL -1 OR ex GREATER next)
  message(FATAL_ERROR "${PAGE}: no example (.EX) in section '${SECTION}'")
endif()
math(EXPR from "${ex} + 5")
string(SUBSTRING "${body}" ${from} -1 block)
string(FIND "${block}" "\n.EE\n" ee)
if(ee EQUAL -1)
  message(FATAL_ERROR "${PAGE}: section '${SECTION}': .EX without .EE")
endif()
string(SUBSTRING "${block}" 0 ${ee} block)
# The example's first line on the page: the lines before it, plus one.
math(EXPR before "${at} + ${headLen} + ${from}")
string(SUBSTRING "${page}" 0 ${before} head)
string(REGEX MATCHALL "\n" newlines "${head}")
list(LENGTH newlines line)
math(EXPR line "${line} + 1")
# The escapes walker(3) uses in its examples; any other is left for the
# compiler to refuse.
string(REPLACE "\\-" "-" block "${block}")
string(REPLACE "\\(aq" "'" block "${block}")
string(REPLACE "\\(dq" "\"" block "${block}")
string(REPLACE "\\&" "" block "${block}")
string(REPLACE "\\e" "\\" block "${block}")
file(READ "${TEMPLATE}" text)
string(REPLACE "@EXAMPLE@" "${block}" text "${text}")
string(REPLACE "@LINE@" "${line}" text "${text}")
string(REPLACE "@PAGE@" "${PAGE}" text "${text}")
string(REPLACE "@SECTION@" "${SECTION}" text "${text}")
file(WRITE "${OUT}" "${text}")
