# Fails unless the integration guide quotes every one of its examples
# (integrate.*) as it is, so that the guide shows the code the tests run.
# Usage: cmake -DGUIDE_PAGE=<docs/integrating.md> -DGUIDE=<examples/guide> -P check_quotes.cmake
file(READ "${GUIDE_PAGE}" page)
file(GLOB examples "${GUIDE}/integrate.*")
if(NOT examples)
  message(FATAL_ERROR "no examples in ${GUIDE}")
endif()
foreach(example IN LISTS examples)
  file(READ "${example}" text)
  string(FIND "${page}" "\n${text}```\n" at)
  if(at EQUAL -1)
    get_filename_component(name "${example}" NAME)
    message(FATAL_ERROR "${GUIDE_PAGE} does not quote ${name} as it is; copy it in again")
  endif()
endforeach()
