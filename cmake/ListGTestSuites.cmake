# cmake -DEXECUTABLE=<GoogleTest executable> -DOUTPUT=<file> -P ListGTestSuites.cmake
# Writes "set(suites ...)" with the names of the executable's test suites, in its order
# ("Suite", or "Prefix/Suite" for an instantiated parameterized suite).
execute_process(COMMAND ${EXECUTABLE} --gtest_list_tests
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}${errors}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
    # A suite's line starts in the first column and ends its name with "."; its cases follow
    # indented.
    if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
        list(APPEND suites ${CMAKE_MATCH_1})
    endif()
endforeach()
file(WRITE ${OUTPUT} "set(suites ${suites})\n")
