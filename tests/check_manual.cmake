# The manual page renders without a warning, and its DIAGNOSTICS give every
# line the tool can print an entry, on each host that prints it.
#   cmake -DMANUAL=... -DROOT=<source tree> [-DGROFF=...] -P check_manual.cmake
#
# A message is any string literal with a blank in it, outside comments and
# inline assembly, in the sources of the program: ROOT/src and ROOT/dos, every
# .cpp, .hpp, .h and .S file at any depth. Nothing else in the program is
# text with words in it, so whatever form a line takes (a format for printf,
# an ending "; ...", a reason that a host hands the driver, a line that DOS
# prints from the start-up code) it is found without a list of files. The
# one exception is the table of the DOS C library's error descriptions (the
# file that defines strerror): those are the system's reasons, as glibc's
# and the Windows runtime's are, which the manual gives as "reason".
#
# Each fixed piece of a message (what lies between its conversions, %s and
# the like) must appear, in order, in one entry of DIAGNOSTICS (a .TP
# paragraph with its .TQ lines, as the reader sees it). A message from a
# host's own sources (src/host/posix, src/host/windows, src/host/dos, dos)
# must be in an entry that names that host, or that names no host at all.
cmake_minimum_required(VERSION 3.25)
file(READ "${MANUAL}" man)

if(GROFF)
  execute_process(COMMAND "${GROFF}" -man -ww -z "${MANUAL}"
                  RESULT_VARIABLE status ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff -man -ww found fault with the manual:\n${warnings}")
  endif()
elseif(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "")
  message(FATAL_ERROR "groff is not installed, and CI must render the manual")
else()
  message(STATUS "groff not found, rendering skipped")
endif()

# CMake lists split at ';', and messages have them: spell them out everywhere.
string(REPLACE ";" "<semicolon>" man "${man}")
string(REPLACE "[" "<bracket>" man "${man}")
string(REPLACE "]" "</bracket>" man "${man}")

# DIAGNOSTICS, up to the next section, in entries, each as the reader sees it.
string(FIND "${man}" "\n.SH DIAGNOSTICS\n" start)
if(start LESS 0)
  message(FATAL_ERROR "the manual has no DIAGNOSTICS section")
endif()
string(SUBSTRING "${man}" ${start} -1 rest)
string(SUBSTRING "${rest}" 1 -1 rest)
string(FIND "${rest}" "\n.SH " end)
if(end GREATER_EQUAL 0)
  string(SUBSTRING "${rest}" 0 ${end} rest)
endif()
string(REGEX REPLACE "\\\\f[BIRP]" "" rest "${rest}")
string(REPLACE "\\-" "-" rest "${rest}")
string(REPLACE "\\&" "" rest "${rest}")
string(REPLACE "\\e" "\\" rest "${rest}")
string(REPLACE "\n" ";" lines "${rest}")
set(entries "")
set(entry "")
foreach(line IN LISTS lines)
  if(line MATCHES "^\\.(TP|PP|SH|SS)( |$)")
    list(APPEND entries "${entry}")
    set(entry "")
  elseif(line MATCHES "^\\.(B|I|SM|SB)( (.*))?$")
    # Font macros: their arguments joined by blanks.
    string(REGEX MATCHALL "\"[^\"]*\"|[^ \"]+" args "${CMAKE_MATCH_3}")
    list(TRANSFORM args REPLACE "^\"(.*)\"$" "\\1")
    list(JOIN args " " text)
    string(APPEND entry " ${text}")
  elseif(line MATCHES "^\\.(BI|BR|IB|IR|RB|RI)( (.*))?$")
    # Alternating fonts: their arguments run together.
    string(REGEX MATCHALL "\"[^\"]*\"|[^ \"]+" args "${CMAKE_MATCH_3}")
    list(TRANSFORM args REPLACE "^\"(.*)\"$" "\\1")
    list(JOIN args "" text)
    string(APPEND entry " ${text}")
  elseif(line MATCHES "^\\.")
    # Any other request (.TQ, .RS, .nf...) adds no words.
  else()
    string(APPEND entry " ${line}")
  endif()
endforeach()
list(APPEND entries "${entry}")

# Each host by the words an entry names it with.
set(host_words_POSIX "POSIX|Linux")
set(host_words_Windows "Windows")
set(host_words_DOS "DOS")
set(any_host_words "POSIX|Linux|Windows|DOS")

# The messages, folder by folder.
set(literal "\"([^\"\\\\\n]|\\\\.)*\"")
file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE "${ROOT}"
     "${ROOT}/src/*.cpp" "${ROOT}/src/*.hpp" "${ROOT}/src/*.h" "${ROOT}/src/*.S"
     "${ROOT}/dos/*.cpp" "${ROOT}/dos/*.hpp" "${ROOT}/dos/*.h" "${ROOT}/dos/*.S")
list(SORT sources)
set(folders "")
set(total 0)
set(missing "")
foreach(source IN LISTS sources)
  file(READ "${ROOT}/${source}" code)
  if(code MATCHES "char\\* *strerror *\\(")
    continue()
  endif()
  string(REPLACE ";" "<semicolon>" code "${code}")
  string(REPLACE "[" "<bracket>" code "${code}")
  string(REPLACE "]" "</bracket>" code "${code}")
  # Inline assembly holds instructions, not words for a reader: its strings
  # are marked, and left out below.
  string(REGEX REPLACE "(asm|__asm__)[ \t]*(volatile|__volatile__)?[ \t]*\\([ \t\n]*\""
         "asm(\"<asm>" code "${code}")
  # The code as tokens: strings (adjacent literals are one), characters and
  # comments, so that a quote in a comment or the character '"' starts no
  # string.
  string(REGEX MATCHALL
         "${literal}([ \t\n]*${literal})*|'([^'\\\\\n]|\\\\.)'|//[^\n]*|/\\*([^*]|\\*+[^*/])*\\*+/"
         tokens "${code}")
  list(FILTER tokens INCLUDE REGEX "^\"")
  list(FILTER tokens EXCLUDE REGEX "^\"<asm>")
  set(strings "${tokens}")

  get_filename_component(folder "${source}" DIRECTORY)
  if(source MATCHES "^src/host/posix/")
    set(host POSIX)
  elseif(source MATCHES "^src/host/windows/")
    set(host Windows)
  elseif(source MATCHES "^(src/host/dos|dos)/")
    set(host DOS)
  else()
    set(host "")
  endif()

  foreach(string IN LISTS strings)
    string(REGEX MATCHALL "${literal}" parts "${string}")
    set(text "")
    foreach(part IN LISTS parts)
      string(REGEX REPLACE "^\"(.*)\"$" "\\1" part "${part}")
      string(APPEND text "${part}")
    endforeach()
    if(NOT text MATCHES " ")
      continue()
    endif()
    math(EXPR total "${total} + 1")
    if(NOT folder IN_LIST folders)
      list(APPEND folders "${folder}")
      set(count_${folder} 0)
    endif()
    math(EXPR count_${folder} "${count_${folder}} + 1")

    # The line end (and the '$' that ends a string for DOS's function 09h),
    # then the program's name that every line begins with.
    string(REGEX REPLACE "(\\\\[rn]|\\$)+$" "" text "${text}")
    string(REGEX REPLACE "^(%s|covox2svx): " "" text "${text}")
    string(REGEX REPLACE "^<semicolon> " "" text "${text}")
    string(REPLACE "\\\"" "\"" text "${text}")
    string(REPLACE "\\\\" "\\" text "${text}")
    string(REPLACE "%%" "<percent>" text "${text}")
    string(REGEX REPLACE "%[-+ #0]*[0-9]*(\\.[0-9]+)?(hh|h|ll|l|z|j|t)?[diouxXcsp]" ";" pieces "${text}")
    list(TRANSFORM pieces REPLACE "<percent>" "%")
    list(REMOVE_ITEM pieces "")

    set(found FALSE)
    set(found_elsewhere FALSE)
    foreach(e IN LISTS entries)
      set(at 0)
      set(whole TRUE)
      foreach(piece IN LISTS pieces)
        string(SUBSTRING "${e}" ${at} -1 after)
        string(FIND "${after}" "${piece}" where)
        if(where LESS 0)
          set(whole FALSE)
          break()
        endif()
        string(LENGTH "${piece}" length)
        math(EXPR at "${at} + ${where} + ${length}")
      endforeach()
      if(whole)
        if(host STREQUAL "" OR e MATCHES "(^|[^A-Za-z])(${host_words_${host}})([^A-Za-z]|$)"
           OR NOT e MATCHES "(^|[^A-Za-z])(${any_host_words})([^A-Za-z]|$)")
          set(found TRUE)
          break()
        endif()
        set(found_elsewhere TRUE)
      endif()
    endforeach()
    set(shown "${text}")
    string(REPLACE "<semicolon>" ";" shown "${shown}")
    string(REPLACE "<bracket>" "[" shown "${shown}")
    string(REPLACE "</bracket>" "]" shown "${shown}")
    if(found_elsewhere AND NOT found)
      list(APPEND missing "${source}: \"${shown}\" (its entry does not say ${host})")
    elseif(NOT found)
      list(APPEND missing "${source}: \"${shown}\"")
    endif()
  endforeach()
endforeach()

foreach(folder IN LISTS folders)
  message(STATUS "${count_${folder}} messages in ${folder}/")
endforeach()
if(total LESS 10)
  message(FATAL_ERROR "found only ${total} messages in ${ROOT}/src and ${ROOT}/dos")
endif()
if(missing)
  list(REMOVE_DUPLICATES missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "DIAGNOSTICS has no entry for:\n  ${missing}")
endif()
message(STATUS "${total} messages, each in DIAGNOSTICS")
