# pelk_core(MODULES...): the GTK-free library pelk_core from src/<module>/*.cpp, and one test
# executable <module>_test per folder from src/<module>/*_test.cpp. A folder may add a
# CMakeLists.txt of its own for anything more (fixtures, extra tests).
function(pelk_core)
  set(sources "")
  foreach(module ${ARGN})
    file(GLOB module_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${module}/*.cpp")
    list(FILTER module_sources EXCLUDE REGEX "_test\\.cpp$")
    list(APPEND sources ${module_sources})
  endforeach()
  add_library(pelk_core STATIC ${sources})
  target_include_directories(pelk_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(pelk_core PUBLIC nlohmann_json::nlohmann_json OpenSSL::Crypto OpenSSL::SSL
    CURL::libcurl LibArchive::LibArchive PkgConfig::BROTLI PkgConfig::ICU Threads::Threads)
  foreach(module ${ARGN})
    file(GLOB module_tests CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${module}/*_test.cpp")
    if(module_tests)
      pelk_test(${module}_test SOURCES ${module_tests} DEPS pelk_core)
    endif()
    if(EXISTS "${CMAKE_SOURCE_DIR}/src/${module}/CMakeLists.txt")
      add_subdirectory(${CMAKE_SOURCE_DIR}/src/${module})
    endif()
  endforeach()
endfunction()

# pelk_test(NAME SOURCES ... DEPS ... [LABELS ...]): a GoogleTest executable registered with ctest.
# Tests with the label "gui" need a display (scripts/test.sh runs ctest under Xvfb).
function(pelk_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    PELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    PELK_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures"
    PELK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(props TIMEOUT 600)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
