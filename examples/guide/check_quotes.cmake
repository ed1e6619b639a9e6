# Fails unless the README quotes every example of the user guide
# (integrate.*) as it is, so that the guide shows the code the tests run.
# Usage: cmake -DREADME=<README.md> -DGUIDE=<examples/guide> -P check_quotes.cmake
file(READ "${README}" readme)
file(GLOB examples "${GUIDE}/integrate.*")
if(NOT examples)
  message(FATAL_ERROR "no examples in ${GUIDE}")
endif()
foreach(example IN LISTS examples)
  file(READ "${example}" text)
  string(FIND "${readme}" "\n${text}```\n" at)
  if(at EQUAL -1)
    get_filename_component(name "${example}" NAME)
    message(FATAL_ERROR "README.md does not quote ${name} as it is; copy it in again")
  endif()
endforeach()
