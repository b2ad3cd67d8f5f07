# cmake/usrsctp_fed_clock.cmake on small archives made here: the copy is
# made when gettimeofday was the only clock called, and refused, with the
# clock and the object named and no copy left, otherwise.
#
#   cmake -DCC=... -DAR=... -DOBJCOPY=... -DNM=... -DSCRIPT=<the check>
#         -DWORK=<scratch folder> [-DREAL=<libusrsctp.a>] -P usrsctp_clock_check.cmake

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

set(source_tod "#include <sys/time.h>\nlong tod(void) { struct timeval t; gettimeofday(&t, 0); return t.tv_sec; }\n")
set(source_mono "#include <time.h>\nlong mono(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec; }\n")
set(source_wall "#include <time.h>\nlong wall(void) { return (long)time(0); }\n")

# An archive of the named sources, each compiled with `flags`.
function(make_archive name flags)
  set(objects "")
  foreach(source ${ARGN})
    file(WRITE ${WORK}/${source}.c "${source_${source}}")
    separate_arguments(flag_list UNIX_COMMAND "${flags}")
    execute_process(COMMAND ${CC} -O2 ${flag_list} -c ${WORK}/${source}.c -o ${WORK}/${name}_${source}.o
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "compiling ${source}.c: ${err}")
    endif()
    list(APPEND objects ${WORK}/${name}_${source}.o)
  endforeach()
  execute_process(COMMAND ${AR} rcs ${WORK}/lib${name}.a ${objects} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "archiving lib${name}.a failed")
  endif()
endfunction()

set(failures "")
# `refusal`: empty when the copy must be made, else a text the refusal holds.
function(expect name archive refusal)
  set(copy ${WORK}/${name}_fed.a)
  execute_process(COMMAND ${CMAKE_COMMAND} -DOBJCOPY=${OBJCOPY} -DNM=${NM} -DARCHIVE=${archive} -DOUTPUT=${copy}
                          -DCLOCK=fed_clock -P ${SCRIPT}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps a message's lines.
  string(REGEX REPLACE "[ \t\n]+" " " err "${err}")
  set(problem "")
  if(refusal STREQUAL "")
    if(NOT rc EQUAL 0)
      set(problem "refused: ${err}")
    elseif(NOT EXISTS ${copy})
      set(problem "no copy made")
    else()
      execute_process(COMMAND ${NM} --undefined-only ${copy} OUTPUT_VARIABLE calls)
      if(calls MATCHES "[ \t]gettimeofday\n" OR NOT calls MATCHES "[ \t]fed_clock\n")
        set(problem "the copy still calls gettimeofday, or not fed_clock:\n${calls}")
      endif()
    endif()
  else()
    string(FIND "${err}" "${refusal}" at)
    if(rc EQUAL 0)
      set(problem "accepted")
    elseif(at EQUAL -1)
      set(problem "refused without \"${refusal}\": ${err}")
    elseif(EXISTS ${copy} OR EXISTS ${copy}.partial)
      set(problem "refused, but a copy was left")
    endif()
  endif()
  if(NOT problem STREQUAL "")
    set(failures "${failures}\n${name}: ${problem}" PARENT_SCOPE)
  endif()
endfunction()

make_archive(tod "" tod)
make_archive(mono "" tod mono)
make_archive(wall "" wall)
make_archive(fat_lto "-flto -ffat-lto-objects" tod)
make_archive(slim_lto "-flto" tod)

expect(gettimeofday_only ${WORK}/libtod.a "")
expect(monotonic_clock ${WORK}/libmono.a "calls a clock of the system once gettimeofday is renamed to fed_clock: clock_gettime (mono_mono.o).")
expect(wall_clock_in_seconds ${WORK}/libwall.a ": time (wall_wall.o)")
expect(fat_lto ${WORK}/libfat_lto.a ": gettimeofday (fat_lto_tod.o)")
expect(slim_lto ${WORK}/libslim_lto.a "renaming gettimeofday in")
if(DEFINED REAL)
  expect(debian_usrsctp ${REAL} "")
endif()

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "usrsctp clock check:${failures}")
endif()
