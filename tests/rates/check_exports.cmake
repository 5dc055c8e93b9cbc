# SPDX-License-Identifier: MIT
# Checks the daemon's dynamic symbol table for the four exported rate and
# channel tables: each present, of its fixed byte size, and in read-only
# data (nm type 'R'), since plug-ins read them in place by name.
#
#   cmake -DNM=<nm> -DDAEMON=<path to wlcoord> -P check_exports.cmake
if(NOT NM OR NOT DAEMON)
  message(FATAL_ERROR "usage: cmake -DNM=<nm> -DDAEMON=<wlcoord> -P check_exports.cmake")
endif()

execute_process(COMMAND ${NM} -S -D ${DAEMON}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -S -D ${DAEMON} failed (${rc}): ${err}")
endif()

set(want snr_to_mcs_table=112 snr_to_phy_rate_table=1440
         wc_mcs_to_per_table=56 freq_to_channel_table=744)
set(failed 0)
foreach(pair IN LISTS want)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 size)
  # "<value> <size> <type> <name>", size in hex
  if(NOT out MATCHES "(^|\n)[0-9a-f]+ ([0-9a-f]+) ([A-Za-z]) ${name}(\n|$)")
    message(SEND_ERROR "${name}: not in the dynamic symbol table of ${DAEMON}")
    set(failed 1)
    continue()
  endif()
  set(type "${CMAKE_MATCH_3}")
  math(EXPR got "0x${CMAKE_MATCH_2}")
  if(NOT got EQUAL size)
    message(SEND_ERROR "${name}: ${got} bytes, expected ${size}")
    set(failed 1)
  endif()
  if(NOT type STREQUAL "R")
    message(SEND_ERROR "${name}: symbol type '${type}', expected 'R' (read-only data)")
    set(failed 1)
  endif()
  if(got EQUAL size AND type STREQUAL "R")
    message(STATUS "${name}: ${got} bytes, type R")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "exported rate tables do not match their interface")
endif()
