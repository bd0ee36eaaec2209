# cmake -DCTEST=<ctest> -DBUILD_DIR=<build folder> -P CheckTestNames.cmake
# Fails, naming them, when tests of the build folder have names that ctest -R and
# --rerun-failed cannot use: a parameterized GoogleTest case named by its index ("/3") or by a
# dump of its parameter ("200-byte object <90-F7 ...>"), or a name that carries GoogleTest's
# comment ("# GetParam() = ..."), or a name longer than 200 characters, which widens every line
# of ctest's output to its length. INSTANTIATE_TEST_SUITE_P then needs a name generator
# (tests/support/CaseName.h).
execute_process(COMMAND ${CTEST} -N WORKING_DIRECTORY ${BUILD_DIR}
    OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "ctest -N failed in ${BUILD_DIR}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(unreadable "")
foreach(line IN LISTS lines)
    if(line MATCHES "^ *Test +#[0-9]+: (.*)$")
        set(name "${CMAKE_MATCH_1}")
        string(LENGTH "${name}" length)
        if(name MATCHES "object <| #|\\.[A-Za-z0-9_]+/[0-9]+$" OR length GREATER 200)
            string(APPEND unreadable "\n  ${name}")
        endif()
    endif()
endforeach()
if(unreadable)
    message(FATAL_ERROR "tests without a readable name:${unreadable}")
endif()
