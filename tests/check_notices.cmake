# The notices in the Windows zip (doc/windows_notices.txt) speak of what
# covox2svx.exe holds, all of it and nothing else, as the link map MAP of
# its build shows it:
#   - every library of the toolchain that gives the program a member, and
#     every object file of the toolchain linked in (crt2u.o, crtbegin.o,
#     crtend.o), is named in them;
#   - every member of the mingw-w64 runtime's libraries, whose files come
#     under several licences, is named by its source file (X.c for the
#     member lib64_libY_a-X.o), but for the import stubs of the DLLs'
#     functions, which the notices name by their libraries;
#   - every source file the notices name (X.c) is a member of the map (X.o,
#     or *-X.o), or crtexe.c, of which crt2u.o is made.
# With CXX, the compiler that linked it: the notices name the versions of
# GCC and of the mingw-w64 runtime that it has, whose sources they were
# written from.
# GCC's libraries are named as wholes: each of their files bears the one
# notice (the GPL with the Runtime Library Exception) but cp-demangle.c,
# which the notices name, and which the last rule checks is linked in.
#   cmake -DMAP=... -DNOTICES=... [-DCXX=...] -P check_notices.cmake
cmake_minimum_required(VERSION 3.25)

file(READ "${NOTICES}" notices)
# CMake lists split at ';', which the text has.
string(REPLACE ";" "," notices "${notices}")
file(STRINGS "${MAP}" members REGEX "^/[^ ]*\\.a\\([^)]*\\)")
file(STRINGS "${MAP}" loaded REGEX "^LOAD /[^ ]*\\.o$")
if(NOT members)
  message(FATAL_ERROR "${MAP} names no member of a library: not a link map of the program")
endif()

set(faults "")
set(stems "")
set(libraries "")
foreach(line IN LISTS members)
  string(REGEX MATCH "^(/[^ ]*/)?([^/ ]+\\.a)\\(([^)]*)\\)" _ "${line}")
  set(library "${CMAKE_MATCH_2}")
  set(member "${CMAKE_MATCH_3}")
  list(APPEND libraries "${library}")
  string(REGEX REPLACE "^lib[a-z0-9_]+_l?a-" "" stem "${member}")
  string(REGEX REPLACE "\\.o(bj)?$" "" stem "${stem}")
  list(APPEND stems "${stem}")
  if(library MATCHES "^lib(stdc\\+\\+|gcc|gcc_eh)\\.a$")
    continue()
  endif()
  if(member MATCHES "^lib[a-z0-9_]+(s[0-9]+|_defs[0-9]+|_defh|_deft|h|t)\\.o$")
    continue()  # an import stub
  endif()
  if(NOT member MATCHES "^lib[a-z0-9_]+_l?a-.+\\.o$")
    list(APPEND faults "${library}(${member}) is a member of no form that is known here")
  elseif(NOT notices MATCHES "(^|[ \n/])${stem}\\.c([ \n,:.)]|$)")
    list(APPEND faults "${library}(${member}) is linked in, and the notices do not name ${stem}.c")
  endif()
endforeach()
list(REMOVE_DUPLICATES libraries)
foreach(library IN LISTS libraries)
  string(REPLACE "+" "\\+" pattern "${library}")
  if(NOT notices MATCHES "(^|[ \n])${pattern}([ \n,:.)]|$)")
    list(APPEND faults "${library} gives the program code, and the notices do not name it")
  endif()
endforeach()
set(objects "")
foreach(line IN LISTS loaded)
  string(REGEX REPLACE "^.*/" "" object "${line}")
  list(APPEND objects "${object}")
  if(NOT notices MATCHES "(^|[ \n(])${object}([ \n,:.)]|$)")
    list(APPEND faults "${object} is linked in, and the notices do not name it")
  endif()
endforeach()

# What the notices name is in the program.
string(REGEX MATCHALL "[A-Za-z0-9_+-]+\\.c([ \n,:.)]|$)" named "${notices}")
list(TRANSFORM named REPLACE "\\.c[^.]*$" "")
list(REMOVE_DUPLICATES named)
foreach(stem IN LISTS named)
  if(stem STREQUAL "crtexe")
    if(NOT "crt2u.o" IN_LIST objects)
      list(APPEND faults "the notices name crtexe.c, and crt2u.o, made of it, is not linked in")
    endif()
  elseif(NOT stem IN_LIST stems)
    list(APPEND faults "the notices name ${stem}.c, and no member made of it is linked in")
  endif()
endforeach()

if(CXX)
  execute_process(COMMAND "${CXX}" -dM -E -x c++ -include _mingw.h -
                  INPUT_FILE /dev/null OUTPUT_VARIABLE macros RESULT_VARIABLE status)
  set(mingw "")
  foreach(part MAJOR MINOR BUGFIX)
    if(NOT status EQUAL 0 OR NOT macros MATCHES "#define __MINGW64_VERSION_${part} ([0-9]+)")
      message(FATAL_ERROR "${CXX} does not say its mingw-w64 version")
    endif()
    list(APPEND mingw "${CMAKE_MATCH_1}")
  endforeach()
  list(JOIN mingw "." mingw)
  # (Debian's mingw-w64 compilers give their major version alone.)
  string(REGEX MATCH "#define __GNUC__ ([0-9]+)" _ "${macros}")
  set(gcc "${CMAKE_MATCH_1}")
  string(REPLACE "." "\\." mingw_pattern "${mingw}")
  if(NOT notices MATCHES "mingw-w64 runtime ${mingw_pattern}[ \n]" OR NOT notices MATCHES "GCC ${gcc}[ \n.]")
    list(APPEND faults "the toolchain is GCC ${gcc} with the mingw-w64 runtime ${mingw}, and the notices were written from the sources of others")
  endif()
endif()

list(LENGTH libraries library_count)
list(LENGTH named named_count)
if(faults)
  list(JOIN faults "\n  " faults)
  message(FATAL_ERROR "the notices (${NOTICES}) are not what ${MAP} links in:\n  ${faults}")
endif()
message(STATUS "${library_count} libraries and ${named_count} source files: the notices name what is linked in")
