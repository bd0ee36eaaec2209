# tavo_library(NAME DEPS ...): a static library of every .cpp file in the calling folder.
# Headers are included by their path from the repository root ("mongo/PooledClient.h").
function(tavo_library name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tavo_gtest(NAME [PER_SUITE] SOURCES ... LIBS ...): a GoogleTest executable whose cases ctest
# runs one by one, each in a process of its own. With PER_SUITE, ctest runs each suite in one
# process instead, as one test named after the suite: for suites whose fixture starts servers
# once per suite (SetUpTestSuite), which a process per case would start again for every case.
# A ctest name is GoogleTest's name ("Prefix/Suite.Case/Row", or "Prefix/Suite"), never a
# parameter's printed value: a parameterized case is named by its suite's name generator.
function(tavo_gtest name)
    cmake_parse_arguments(ARG "PER_SUITE" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} tavo_test_support GTest::gtest GTest::gmock)
    set(environment "TAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};TAVO_PYTHON=${TAVO_PYTHON}")
    if(NOT ARG_PER_SUITE)
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
            PROPERTIES ENVIRONMENT "${environment}")
        return()
    endif()
    # After each build the executable's suites are listed into suites_file; ctest reads the
    # list through include_file and registers one test per suite.
    set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -DEXECUTABLE=$<TARGET_FILE:${name}> -DOUTPUT=${suites_file}
            -P ${PROJECT_SOURCE_DIR}/cmake/ListGTestSuites.cmake
        BYPRODUCTS ${suites_file} VERBATIM)
    file(GENERATE OUTPUT ${include_file} CONTENT "if(EXISTS [[${suites_file}]])
    include([[${suites_file}]])
    foreach(suite IN LISTS suites)
        add_test(\${suite} [[$<TARGET_FILE:${name}>]] --gtest_filter=\${suite}.*)
        set_tests_properties(\${suite} PROPERTIES
            ENVIRONMENT [[${environment}]]
            WORKING_DIRECTORY [[${CMAKE_CURRENT_BINARY_DIR}]])
    endforeach()
else()
    add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# tavo_pytest(NAME DIR [TARGET]): a pytest suite registered as one ctest test; TARGET (a file of
# DIR, by default DIR itself) lets a large suite run as several ctest tests side by side.
function(tavo_pytest name dir)
    set(target ${dir})
    if(ARGC GREATER 2)
        set(target ${ARGV2})
    endif()
    add_test(NAME ${name}
        COMMAND ${TAVO_PYTHON} -m pytest -q -p no:cacheprovider ${target}
        WORKING_DIRECTORY ${dir})
    # A suite starts dozens of services built with the sanitizers: on a machine that other work
    # keeps four times busier than its cores it takes ten times as long as on an idle one (the
    # service's start-up suite 27 s idle, 300 s so), past scripts/test's default of 300 s. The
    # time-out only ends a suite that hangs.
    set_tests_properties(${name} PROPERTIES TIMEOUT 1500 ENVIRONMENT
        "TAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};TAVO_BINARY_DIR=${PROJECT_BINARY_DIR};TAVO_SERVICE_BIN=$<TARGET_FILE:tavo_service>;PYTHONDONTWRITEBYTECODE=1")
endfunction()
