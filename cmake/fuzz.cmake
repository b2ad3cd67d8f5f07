# libFuzzer targets. A unit folder may hold fuzz/<name>.cpp files, each
# defining LLVMFuzzerTestOneInput, with seed inputs in fuzz/corpus/<name>/.
# They are built only in a clang build configured with -DVANTRY_FUZZ=ON
# (scripts/test uses build/fuzz; that configuration builds no tests or
# benchmarks, and everything in it carries -fsanitize=fuzzer-no-link,address,
# undefined). vantry_unit() calls vantry_fuzz_targets() for every unit; a unit
# made another way calls it itself with the library its targets link. Each
# target becomes the executable <unit>_fuzz_<name>, a dependency of the
# `vantry_fuzz` target, and a CTest test of the same name (label "fuzz") that
# runs every seed and then VANTRY_FUZZ_RUNS mutated inputs (a target whose
# inputs are slow sets VANTRY_FUZZ_RUNS_<name> lower in its unit's
# CMakeLists.txt, before the unit is made). The CTest run is
# a check, not a search: a fixed random seed, no time cap, no rereading of
# its own output folder on a timer, and addresses not randomised (libFuzzer
# feeds compared values back into its mutations, and some are pointers), so
# one commit gives one run on every machine. Exploring with fresh seeds is
# scripts/fuzz's job; every reproducer of a fault it finds is kept in the
# unit's corpus, where each CTest run replays it. New inputs go to a scratch
# folder in the build tree; a crashing input is written beside the
# executable as <exe>-crash-<hash>.

set(VANTRY_FUZZ_RUNS 20000 CACHE STRING "Mutated inputs per fuzz target in the CTest run")
set(VANTRY_FUZZ_SEED 1 CACHE STRING "libFuzzer's random seed in the CTest run")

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
    set(runs ${VANTRY_FUZZ_RUNS})
    if(DEFINED VANTRY_FUZZ_RUNS_${name})
      set(runs ${VANTRY_FUZZ_RUNS_${name}})
    endif()
    add_executable(${exe} ${fuzz_source})
    # The unit's internals, and its test support headers that need no test framework.
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_compile_options(${exe} PRIVATE -fsanitize=fuzzer)
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${exe} PRIVATE ${unit_target})
    add_dependencies(vantry_fuzz ${exe})
    # A fresh scratch folder each run, so the seeds are all the run starts
    # from; setarch -R where the system lets it turn randomisation off.
    set(run [=[rm -rf "$1" && mkdir -p "$1" && shift && if setarch -R true 2>/dev/null; then exec setarch -R "$@"; else exec "$@"; fi]=])
    add_test(NAME ${exe}
             COMMAND sh -c "${run}" fuzz-run ${scratch}
                     $<TARGET_FILE:${exe}> -runs=${runs} -seed=${VANTRY_FUZZ_SEED} -reload=0
                     -timeout=10 -print_final_stats=1
                     -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${exe}- ${scratch} ${seeds})
    set_tests_properties(${exe} PROPERTIES LABELS fuzz TIMEOUT 300)
  endforeach()
endfunction()
