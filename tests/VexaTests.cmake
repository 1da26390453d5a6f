# vexa_unit_test(NAME [BUS] SOURCES a.cpp b.cpp LIBS lib1 lib2)
# One GoogleTest program per group of related cases, labelled "unit" so the
# sanitizer build can run exactly these. BUS marks a program whose code opens
# a D-Bus connection: only there is Qt's connection thread, still running at
# exit, not taken for a leak (tests/lsan.supp); every other program reports
# any QThread it leaks.
function(vexa_unit_test name)
  cmake_parse_arguments(T "BUS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  vexa_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  set(environment "VEXA_SOURCE_DIR=${PROJECT_SOURCE_DIR};VEXA_BUILD_DIR=${PROJECT_BINARY_DIR}")
  if(T_BUS)
    list(APPEND environment "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 120 ENVIRONMENT "${environment}")
endfunction()

# vexa_integration_test(NAME FILE test_x.py [SELECT expression] [TIMEOUT s] [LONG])
# A pytest file run with Debian's python in private worlds of its own; with
# SELECT, only its tests that match the expression (pytest -k), so that the
# slow cases of one file can run beside the others.
# CTest starts the integration tests before the unit tests, and the LONG ones
# (half a minute and more) first of all: on a fresh machine it has no times
# of its own to go by, and a long test started last makes the run that long.
function(vexa_integration_test name)
  cmake_parse_arguments(T "LONG" "FILE;SELECT;TIMEOUT" "" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(select)
  if(T_SELECT)
    set(select -k ${T_SELECT})
  endif()
  if(T_LONG)
    set(cost 100)
  else()
    set(cost 10)
  endif()
  add_test(NAME ${name}
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${select}
            ${CMAKE_CURRENT_SOURCE_DIR}/${T_FILE})
  set_tests_properties(${name} PROPERTIES LABELS integration TIMEOUT ${T_TIMEOUT} COST ${cost}
    ENVIRONMENT "VEXA_SOURCE_DIR=${PROJECT_SOURCE_DIR};VEXA_BUILD_DIR=${PROJECT_BINARY_DIR};PYTHONPATH=${PROJECT_SOURCE_DIR}/testbed:${PROJECT_BINARY_DIR}/python;PYTHONDONTWRITEBYTECODE=1")
endfunction()
