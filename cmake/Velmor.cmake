# velmor_library(<target> SOURCES ... [DEPS ...])
# One static library per source folder; the folder under src/ is the include root,
# so code includes "converter/frame.h", "logging/logger.h" and so on.
function(velmor_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# velmor_test(<target> SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest program per tested folder; each test case becomes a CTest test.
# Tests labelled "pg" need the PostgreSQL cluster that scripts/pg.sh starts.
function(velmor_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  include(GoogleTest)
  # Tests find build outputs through compile definitions (target file paths), and
  # the database through VELMOR_TEST_DSN, which the test command exports.
  set(props ENVIRONMENT "VELMOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
