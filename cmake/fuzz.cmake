# libFuzzer targets. A unit folder may hold fuzz/<name>.cpp files, each
# defining LLVMFuzzerTestOneInput, with seed inputs in fuzz/corpus/<name>/.
# They are built only in a clang build configured with -DVANTRY_FUZZ=ON
# (scripts/test uses build/fuzz; that configuration builds no tests or
# benchmarks, and everything in it carries -fsanitize=fuzzer-no-link,address,
# undefined). vantry_unit() calls vantry_fuzz_targets() for every unit; a unit
# made another way calls it itself with the library its targets link. Each
# target becomes the executable <unit>_fuzz_<name>, a dependency of the
# `vantry_fuzz` target, and a CTest test of the same name (label "fuzz") that
# runs every seed and then VANTRY_FUZZ_RUNS mutated inputs (at most
# VANTRY_FUZZ_SECONDS); new inputs go to a scratch folder in the build tree,
# a crashing input is written beside the executable as <exe>-crash-<hash>. Keep every
# reproducer of a fault found as a seed. For a longer run: scripts/fuzz.

set(VANTRY_FUZZ_RUNS 20000 CACHE STRING "Mutated inputs per fuzz target in the CTest run")
set(VANTRY_FUZZ_SECONDS 20 CACHE STRING "Time cap of each fuzz target in the CTest run")

if(VANTRY_FUZZ AND NOT TARGET vantry_fuzz)
  add_custom_target(vantry_fuzz)
endif()

function(vantry_fuzz_targets unit_target)
  if(NOT VANTRY_FUZZ)
    return()
  endif()
  file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(fuzz_source ${fuzz_sources})
    get_filename_component(name ${fuzz_source} NAME_WE)
    set(exe ${unit_target}_fuzz_${name})
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
    set(scratch ${CMAKE_CURRENT_BINARY_DIR}/fuzz-scratch/${name})
    if(NOT IS_DIRECTORY ${seeds})
      message(FATAL_ERROR "${fuzz_source}: no seed corpus at fuzz/corpus/${name}/")
    endif()
    add_executable(${exe} ${fuzz_source})
    # The unit's internals, and its test support headers that need no test framework.
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_compile_options(${exe} PRIVATE -fsanitize=fuzzer)
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${exe} PRIVATE ${unit_target})
    add_dependencies(vantry_fuzz ${exe})
    # A fresh scratch folder each run, so the seeds are all the run starts from.
    add_test(NAME ${exe}
             COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && shift && exec \"$@\"" fuzz-run ${scratch}
                     $<TARGET_FILE:${exe}> -runs=${VANTRY_FUZZ_RUNS} -max_total_time=${VANTRY_FUZZ_SECONDS}
                     -timeout=10 -print_final_stats=1
                     -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${exe}- ${scratch} ${seeds})
    set_tests_properties(${exe} PROPERTIES LABELS fuzz TIMEOUT 300)
  endforeach()
endfunction()
