# pelk_module(NAME SOURCES ... DEPS ...): a static library pelk_NAME with src/ on the include path.
function(pelk_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(pelk_${name} STATIC ${ARG_SOURCES})
  target_include_directories(pelk_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(pelk_${name} PUBLIC ${ARG_DEPS})
endfunction()

# pelk_test(NAME SOURCES ... DEPS ... [LABELS ...]): a GoogleTest executable registered with ctest.
# Tests with the label "gui" need a display (CI runs them under Xvfb).
function(pelk_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    PELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    PELK_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures"
    PELK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600)
endfunction()
