# Read by ctest after the tests discovered in each test executable. On a fresh build ctest has no
# timings of its own and starts tests in the order they are listed, so a long test listed late
# keeps the run going alone at the end; the tests known to take longest are given a cost, and
# ctest starts the costliest first. After one run its own timings (Testing/Temporary) take over.
set(_orrivel_long_tests
  # 200 governed calls per mutating tool while a thread swaps the folder underneath: 30-50 s each.
  "^MutatingTools/SwapRace\\."
  # The MCP client's 30-second deadlines, waited out in full.
  "^McpClient\\..*ThirtySeconds$"
  # The DevTools client's 30-second limits, and the Chromium run.
  "^DevToolsTest\\..*ThirtySeconds$"
  "^ChromiumTest\\."
  # The managed browser's runs: a 30 s page-load limit, a 20 s start-up wait, several launches.
  "^BrowserPages\\."
  "^BrowserDispatch\\."
  "^BrowserLaunch\\.(TheStartUpWait|ABrowserLeft)"
)
get_cmake_property(_orrivel_vars VARIABLES)
foreach(_orrivel_var IN LISTS _orrivel_vars)
  if(NOT _orrivel_var MATCHES "^test_.+_TESTS$")
    continue()
  endif()
  foreach(_orrivel_test IN LISTS ${_orrivel_var})
    foreach(_orrivel_pattern IN LISTS _orrivel_long_tests)
      if(_orrivel_test MATCHES "${_orrivel_pattern}")
        set_tests_properties("${_orrivel_test}" PROPERTIES COST 40)
      endif()
    endforeach()
  endforeach()
endforeach()
