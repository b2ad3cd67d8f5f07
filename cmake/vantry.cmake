# One library per unit folder: sources in src/, public headers in include/,
# one test program per tests/*_test.cpp, one benchmark program per bench/*.cpp,
# one fuzz target per fuzz/*.cpp (cmake/fuzz.cmake). A fuzz configuration
# (VANTRY_FUZZ) still defines the test programs, so a unit's CMakeLists may
# refer to them, but leaves them out of the build and of CTest.
# What other units' tests need of a unit's insides comes from that unit's
# test support (below), not from its src/.
function(vantry_unit target)
  cmake_parse_arguments(ARG "" "" "PUBLIC_LIBS;PRIVATE_LIBS;TEST_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})

  set(skip "")
  if(VANTRY_FUZZ)
    vantry_fuzz_targets(${target})
    set(skip EXCLUDE_FROM_ALL)
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  # Test support: tests/support/*.cpp as a library, or only headers there
  # as an interface library; other units' tests may link it. A unit whose
  # support reaches into its src/ gives other units tests/support/include/
  # instead: then that folder alone is public, and tests/support/*.h stay
  # its own tests' (they have tests/ on their path).
  file(GLOB test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  file(GLOB test_support_headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.h)
  set(support_public ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  set(support_private "")
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/include)
    set(support_public ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/include)
    set(support_private ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  if(test_support)
    add_library(${target}_test_support STATIC ${skip} ${test_support})
    target_include_directories(${target}_test_support PUBLIC ${support_public}
                                                      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${support_private})
    target_link_libraries(${target}_test_support PUBLIC ${target} GTest::gtest GTest::gmock ${ARG_TEST_LIBS})
  elseif(test_support_headers)
    set(test_support ${test_support_headers})
    add_library(${target}_test_support INTERFACE)
    target_include_directories(${target}_test_support INTERFACE ${support_public})
    target_link_libraries(${target}_test_support INTERFACE ${target} GTest::gtest GTest::gmock ${ARG_TEST_LIBS})
  endif()
  foreach(test_source ${tests})
    get_filename_component(name ${test_source} NAME_WE)
    set(exe ${target}_${name})
    add_executable(${exe} ${skip} ${test_source})
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${exe} PRIVATE ${target} GTest::gtest_main GTest::gmock ${ARG_TEST_LIBS})
    if(test_support)
      target_link_libraries(${exe} PRIVATE ${target}_test_support)
    endif()
    if(NOT VANTRY_FUZZ)
      gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
    endif()
  endforeach()

  if(VANTRY_BENCH AND NOT VANTRY_FUZZ)
    file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
    foreach(bench_source ${benches})
      get_filename_component(name ${bench_source} NAME_WE)
      add_executable(${target}_bench_${name} ${bench_source})
      target_include_directories(${target}_bench_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                         ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${target}_bench_${name} PRIVATE ${target} benchmark::benchmark ${ARG_TEST_LIBS})
    endforeach()
  endif()
endfunction()
