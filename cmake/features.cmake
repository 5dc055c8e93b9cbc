# SPDX-License-Identifier: MIT
# Optional parts that need a library from outside (the cli's line editing,
# a driver link to a real kernel): each has a cache option
# WLCOORD_WITH_<NAME> = AUTO (default: built when the library is there),
# ON (the library must be there) or OFF (left out), and a line in the
# summary at the end of configure saying what was built and what was left
# out, and why. Use:
#
#   wc_feature_option(LIBEDIT "line editing in wlcoord-cli (libedit)")
#   if(WLCOORD_WITH_LIBEDIT)                        # AUTO or ON: look
#     pkg_check_modules(LIBEDIT libedit)
#   endif()
#   wc_feature_decide(LIBEDIT "${LIBEDIT_FOUND}" "no libedit for this target")
#   if(WLCOORD_HAVE_LIBEDIT) ... endif()
include_guard(GLOBAL)

function(wc_feature_option name doc)
  set(WLCOORD_WITH_${name} AUTO CACHE STRING "${doc}: AUTO, ON or OFF")
  set_property(CACHE WLCOORD_WITH_${name} PROPERTY STRINGS AUTO ON OFF)
  if(NOT WLCOORD_WITH_${name} MATCHES "^(AUTO|ON|OFF)$")
    message(FATAL_ERROR "WLCOORD_WITH_${name} must be AUTO, ON or OFF, not '${WLCOORD_WITH_${name}}'")
  endif()
  set_property(GLOBAL PROPERTY WLCOORD_FEATURE_DOC_${name} "${doc}")
endfunction()

# wc_feature_decide(<NAME> <found> <why missing> [<what was used>]): sets
# WLCOORD_HAVE_<NAME> (ON/OFF) in the caller's scope, stops configure when
# the option is ON and the library is missing, and records the summary line
# (with what was used, in parentheses, when given).
function(wc_feature_decide name found why_missing)
  get_property(doc GLOBAL PROPERTY WLCOORD_FEATURE_DOC_${name})
  set(opt "${WLCOORD_WITH_${name}}")
  if(opt STREQUAL "OFF")
    set(have OFF)
    set(line "left out: ${doc} (WLCOORD_WITH_${name}=OFF)")
  elseif(found)
    set(have ON)
    set(line "built:    ${doc}")
    if(ARGC GREATER 3 AND NOT ARGV3 STREQUAL "")
      set(line "${line} (${ARGV3})")
    endif()
  elseif(opt STREQUAL "ON")
    message(FATAL_ERROR "WLCOORD_WITH_${name}=ON but ${why_missing}")
  else()
    set(have OFF)
    set(line "left out: ${doc} (${why_missing})")
  endif()
  set(WLCOORD_HAVE_${name} ${have} PARENT_SCOPE)
  set_property(GLOBAL APPEND PROPERTY WLCOORD_FEATURE_SUMMARY "${line}")
endfunction()

# At the end of the top-level CMakeLists.txt.
function(wc_feature_summary)
  get_property(lines GLOBAL PROPERTY WLCOORD_FEATURE_SUMMARY)
  if(CMAKE_CROSSCOMPILING)
    set(target "${CMAKE_SYSTEM_PROCESSOR} (${CMAKE_CXX_COMPILER}, cross build)")
  else()
    set(target "${CMAKE_SYSTEM_PROCESSOR} (native)")
  endif()
  message(STATUS "wlcoord ${PROJECT_VERSION} for ${target}, ${CMAKE_BUILD_TYPE}:")
  foreach(l IN LISTS lines)
    message(STATUS "  ${l}")
  endforeach()
endfunction()
