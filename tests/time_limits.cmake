# cmake -DCTEST=<ctest> -DBUILD=<build tree> -DWORK=<scratch folder> -P time_limits.cmake
#
# Two checks of the suite's time limits. Every test of the build tree has
# one (a TIMEOUT property), no larger than MAX_LIMIT seconds. And CTest
# stops a test that hangs at its limit and names it: a test that sleeps far
# past a limit of 2 seconds, run by a CTest of its own in WORK, is reported
# as a timeout by its name, the run failing.
set(MAX_LIMIT 3600)

execute_process(COMMAND "${CTEST}" --test-dir "${BUILD}" --show-only=json-v1
                OUTPUT_VARIABLE json RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ctest --show-only failed: ${rc}")
endif()
string(JSON count LENGTH "${json}" tests)
if(count LESS 2)
  message(FATAL_ERROR "no tests listed in ${BUILD}")
endif()
math(EXPR last "${count} - 1")
set(missing "")
foreach(i RANGE ${last})
  string(JSON test GET "${json}" tests ${i})  # parsed once: the whole listing is large
  string(JSON name GET "${test}" name)
  set(limit "")
  string(JSON nprops ERROR_VARIABLE noProps LENGTH "${test}" properties)
  if(NOT noProps)
    math(EXPR plast "${nprops} - 1")
    foreach(j RANGE ${plast})
      string(JSON pname GET "${test}" properties ${j} name)
      if(pname STREQUAL "TIMEOUT")
        string(JSON limit GET "${test}" properties ${j} value)
      endif()
    endforeach()
  endif()
  if(limit STREQUAL "" OR limit GREATER ${MAX_LIMIT} OR limit LESS_EQUAL 0)
    string(APPEND missing "  ${name}: '${limit}'\n")
  endif()
endforeach()
if(NOT missing STREQUAL "")
  message(FATAL_ERROR "tests without a time limit of at most ${MAX_LIMIT} s:\n${missing}")
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/CTestTestfile.cmake" "
add_test(Hang.Forever sleep 600)
set_tests_properties(Hang.Forever PROPERTIES TIMEOUT 2)
add_test(Hang.Never true)
")
string(TIMESTAMP start "%s")
execute_process(COMMAND "${CTEST}" --test-dir "${WORK}" OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
string(TIMESTAMP end "%s")
math(EXPR took "${end} - ${start}")
file(REMOVE_RECURSE "${WORK}")
if(rc EQUAL 0)
  message(FATAL_ERROR "a run with a hanging test passed:\n${out}")
endif()
if(NOT out MATCHES "Hang\\.Forever[^\n]*Timeout" OR NOT out MATCHES "Hang\\.Never[^\n]*Passed")
  message(FATAL_ERROR "the hanging test is not named as a timeout:\n${out}\n${err}")
endif()
if(took GREATER 300)
  message(FATAL_ERROR "the hanging test was not stopped at its limit (${took} s)")
endif()
message(STATUS "${count} tests, each with a time limit; a hanging test stopped after ${took} s and named")
