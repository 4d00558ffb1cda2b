# The program walk is the default walk and nothing more: its translation
# unit includes no header of threads, of the options walk or of the work
# ahead, directly or through another. Run as
#   cmake -DCXX=<compiler> -DSOURCE=<walk.cpp> -DINCLUDE=<works/walk> -P program_includes.cmake
execute_process(COMMAND "${CXX}" -std=c++20 "-I${INCLUDE}" -M "${SOURCE}"
                OUTPUT_VARIABLE deps ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the dependency scan failed: ${err}")
endif()
string(REGEX REPLACE "[ \\\\\n]+" ";" deps "${deps}")
set(found "")
foreach(dep IN LISTS deps)
  if(dep MATCHES "/(thread|mutex|condition_variable|stop_token|semaphore|barrier|latch)$"
     OR dep MATCHES "/bits/std_(thread|mutex)\\.h$"
     OR dep MATCHES "/walker_(walk|options_walk|visit|ahead_descent|policy|roots|parallel|pool|jobs|opens|nodes|window)\\.hpp$")
    list(APPEND found "${dep}")
  endif()
endforeach()
if(found)
  list(JOIN found "\n  " found)
  message(FATAL_ERROR "the program includes:\n  ${found}")
endif()
message(STATUS "the program includes nothing of threads or of the options walk")
