# Runs the demo and checks that its timeline shows the crash, the relaunch,
# the restart and the end in that order, and that nothing of it stays behind:
# no process of its two names, no state directory, no lock file.
# cmake -DRUNNER=<wdog_demo_run> -DWDOG=<wdog> -DPROGRAM=<wdog_demo> -P check_demo.cmake

execute_process(COMMAND ${RUNNER} ${WDOG} ${PROGRAM}
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 150)
message("${output}${errors}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the demo ended with status ${status}")
endif()

# Each event must come after the one before it. An instance's own "started"
# line and the onlooker's "relaunch seen" may come in either order.
set(position 0)
foreach(event "instance 1 crashes" "relaunch seen" "instance 2 asks for \"restart\""
    "relaunch seen" "instance 3 tells the watchdog \"die\"" "watchdog gone"
    "demo over, nothing left behind")
  string(SUBSTRING "${output}" ${position} -1 rest)
  string(FIND "${rest}" "${event}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the timeline lacks \"${event}\" after offset ${position}")
  endif()
  math(EXPR position "${position} + ${found} + 1")
endforeach()
foreach(event "instance 2 started" "instance 3 started" "instance 3 exits")
  string(FIND "${output}" "${event}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the timeline lacks \"${event}\"")
  endif()
endforeach()
string(REGEX MATCHALL "relaunch seen" relaunches "${output}")
list(LENGTH relaunches count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "${count} relaunches instead of 2")
endif()

if(NOT output MATCHES "(demo-[A-Za-z0-9]+) is watched by (wdog-[A-Za-z0-9]+); state in ([^\n]+)")
  message(FATAL_ERROR "the demo did not name its processes")
endif()
set(program_name ${CMAKE_MATCH_1})
set(watchdog_name ${CMAKE_MATCH_2})
set(state ${CMAKE_MATCH_3})

execute_process(COMMAND ${WDOG} ps OUTPUT_VARIABLE table)
foreach(name ${program_name} ${watchdog_name})
  if(table MATCHES "\t${name}\n")
    message(FATAL_ERROR "a process named ${name} is still there")
  endif()
endforeach()
if(EXISTS "${state}")
  message(FATAL_ERROR "the state directory ${state} is still there")
endif()
file(GLOB locks "/dev/shm/${watchdog_name}*")
if(locks)
  message(FATAL_ERROR "lock file left behind: ${locks}")
endif()
