# The same commit gives the same bytes, whatever the folder, the time, the
# umask, the time zone and the locale of the build.
#
# The time of a build is the time of the changelog's newest entry, as
# Debian's tools take it: SOURCE_DATE_EPOCH, unless the environment of the
# configure step sets it already. CPack dates every entry of the package with
# it (packaging/CMakeLists.txt hands it on).

# Seconds since 1970 of the trailer line of the changelog's newest entry,
# " -- Name <address>  Fri, 25 Dec 2026 00:00:00 +0000" (RFC 5322).
function(tolvane_changelog_epoch changelog out)
  file(STRINGS ${changelog} trailers REGEX "^ -- ")
  list(GET trailers 0 trailer)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  if(NOT trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([-+])([0-9][0-9])([0-9][0-9])$")
    message(FATAL_ERROR "${changelog}: the newest entry's date is not \"Day, DD Mon YYYY HH:MM:SS +ZZZZ\": ${trailer}")
  endif()
  # Every regular expression resets CMAKE_MATCH_n: keep the fields first.
  foreach(part 1 2 3 4 5 6 7 8 9)
    set(field${part} "${CMAKE_MATCH_${part}}")
  endforeach()
  list(FIND months ${field2} month)
  # Leading zeros would read as octal in math(EXPR): strip them.
  foreach(part 1 3 4 5 6 8 9)
    string(REGEX REPLACE "^0+([0-9])" "\\1" field${part} "${field${part}}")
  endforeach()
  set(day ${field1})
  if(month EQUAL -1 OR day LESS 1 OR day GREATER 31 OR field3 LESS 1970 OR field4 GREATER 23 OR field5 GREATER 59
     OR field6 GREATER 60)
    message(FATAL_ERROR "${changelog}: the newest entry's date is out of range: ${trailer}")
  endif()
  # Days from 1970-01-01 to the date, counting March as the year's first
  # month so that a leap day falls at the end of it.
  math(EXPR m "${month} + 1")
  set(y ${field3})
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
    math(EXPR m "${m} + 9")
  else()
    math(EXPR m "${m} - 3")
  endif()
  math(EXPR days "365 * ${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + (153 * ${m} + 2) / 5 + ${day} - 1 - 719468")
  math(EXPR offset "${field7}1 * (${field8} * 3600 + ${field9} * 60)")
  math(EXPR epoch "${days} * 86400 + ${field4} * 3600 + ${field5} * 60 + ${field6} - ${offset}")
  set(${out} ${epoch} PARENT_SCOPE)
endfunction()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds")
  endif()
  set(TOLVANE_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  tolvane_changelog_epoch(${PROJECT_SOURCE_DIR}/packaging/debian/changelog TOLVANE_SOURCE_DATE_EPOCH)
endif()

# Where the source and the build folder are is no part of what is shipped
# (the package, the Windows programs): __FILE__ in the checks and the debug
# information name them relative to the source (the build folder, "build").
# The build folder's own map comes last, since it may lie inside the source
# and GCC takes the last that fits. A developer's own build keeps its
# absolute paths, for the debugger.
if(TOLVANE_DEBIAN_BUILD_FLAGS OR WIN32)
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
                      -ffile-prefix-map=${PROJECT_BINARY_DIR}/=build/)
endif()
if(WIN32)
  # A PE file carries its link time unless told not to; its checksum stays 0.
  add_link_options(-Wl,--no-insert-timestamp)
endif()
