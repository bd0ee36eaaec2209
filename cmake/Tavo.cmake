# tavo_library(NAME DEPS ...): a static library of every .cpp file in the calling folder.
# Headers are included by their path from the repository root ("mongo/MongoClient.h").
function(tavo_library name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tavo_gtest(NAME SOURCES ... LIBS ...): a GoogleTest executable whose cases ctest runs one by one.
# A ctest name is the case's GoogleTest name ("Prefix/Suite.Case/Row"), never its parameter's
# printed value: a parameterized case is named by its suite's name generator.
function(tavo_gtest name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} tavo_test_support GTest::gtest GTest::gmock)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
        PROPERTIES ENVIRONMENT "TAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};TAVO_PYTHON=${TAVO_PYTHON}")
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
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
        "TAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};TAVO_BINARY_DIR=${PROJECT_BINARY_DIR};TAVO_SERVICE_BIN=$<TARGET_FILE:tavo_service>;PYTHONDONTWRITEBYTECODE=1")
endfunction()
