# Makes the copy of usrsctp's static library that reads the transport's
# clock (webrtc/CMakeLists.txt), and refuses it when it would still read a
# clock of the system: run at build time as
#
#   cmake -DOBJCOPY=<objcopy> -DNM=<nm> -DARCHIVE=<libusrsctp.a>
#         -DOUTPUT=<copy> -DCLOCK=<our gettimeofday> -P usrsctp_fed_clock.cmake
#
# gettimeofday is renamed to CLOCK. Then no object of the copy may call a
# clock of the system: a later usrsctp that reads another one, or an archive
# built with LTO (its calls are in the compiler's own code, which objcopy
# can't rename and nm lists through its plugin), would run its timers on the
# wall clock again without a word. The copy is written only once it passes.
# A clock read through syscall() can't be told by name; usrsctp makes none.

cmake_minimum_required(VERSION 3.25)

foreach(var OBJCOPY NM ARCHIVE OUTPUT CLOCK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "usrsctp_fed_clock.cmake needs -D${var}=...")
  endif()
endforeach()

# The C library's reads of the time of day, the monotonic and CPU clocks,
# with the names glibc gives them inside and for 64-bit time.
set(system_clocks
    gettimeofday __gettimeofday __gettimeofday64
    clock_gettime __clock_gettime __clock_gettime64 clock_gettime64
    time __time64 ftime clock times timespec_get __timespec_get64
    ntp_gettime ntp_gettimex __ntp_gettime64 __ntp_gettimex64)

set(partial ${OUTPUT}.partial)
file(REMOVE ${partial})
execute_process(COMMAND ${OBJCOPY} --redefine-sym gettimeofday=${CLOCK} ${ARCHIVE} ${partial}
                RESULT_VARIABLE copied ERROR_VARIABLE copy_error)
if(NOT copied EQUAL 0)
  file(REMOVE ${partial})
  message(FATAL_ERROR "usrsctp: renaming gettimeofday in ${ARCHIVE} failed: ${copy_error}")
endif()

execute_process(COMMAND ${NM} -A --undefined-only ${partial}
                RESULT_VARIABLE listed OUTPUT_VARIABLE undefined ERROR_VARIABLE nm_error)
if(NOT listed EQUAL 0)
  file(REMOVE ${partial})
  message(FATAL_ERROR "usrsctp: listing the symbols of ${partial} failed: ${nm_error}")
endif()

# Lines are "<archive>:<object>: U <symbol>" (a version after "@" at most).
set(calls "")
string(REPLACE "\n" ";" lines "${undefined}")
foreach(line IN LISTS lines)
  if(line MATCHES "^(.*):[ \t]+U[ \t]+([^@ \t]+)")
    set(symbol ${CMAKE_MATCH_2})
    string(REGEX REPLACE "^.*:" "" object "${CMAKE_MATCH_1}")
    if(symbol IN_LIST system_clocks)
      list(APPEND calls "${symbol} (${object})")
    endif()
  endif()
endforeach()
if(calls)
  file(REMOVE ${partial})
  list(JOIN calls ", " named)
  message(FATAL_ERROR
          "usrsctp still calls a clock of the system once gettimeofday is renamed to ${CLOCK}: ${named}. "
          "It would time its chunks on that clock, not on the time the transport is fed: point that call "
          "at the transport's clock too (webrtc/CMakeLists.txt), or take an archive built without LTO "
          "(objcopy can't rename what an LTO object calls).")
endif()
file(RENAME ${partial} ${OUTPUT})
