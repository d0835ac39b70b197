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
# paragraph with its .TQ lines, as the reader sees it), and that entry must
# speak of the hosts that can print it. Those of a file of src/host/ are the
# hosts that build it, by the build's own lists (cmake/host_files.cmake:
# COVOX2SVX_HOST_REST_<HOST> and COVOX2SVX_HOST_BYTES_<HOST>; the portable
# twin's bytes are the POSIX tool's); those of a header there, the hosts of
# the files that include it (host.hpp takes one host's traits.hpp, by the
# host it is built for). The DOS runtime, dos/, is DOS's; the rest of src/
# is the converter, which every host builds. What a paragraph says of some hosts alone, it begins
# with ("On DOS: ...", "On POSIX systems, ..."), and a host named later is
# an aside. A message of some hosts must be in such a paragraph of one of
# them, or else in an entry that names one of them, or names none; one
# that every host can print, in a paragraph that speaks of no host alone.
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
# The tag of a .TP, and of each .TQ after it, is a message; then comes what
# the entry says of it, marked <body> where it starts, and <para> where each
# of its further paragraphs (.IP) does.
set(tag_next FALSE)
set(in_tags FALSE)
foreach(line IN LISTS lines)
  set(text "")
  if(line MATCHES "^\\.(TP|PP|SH|SS)( |$)")
    list(APPEND entries "${entry}")
    set(entry "")
    if(CMAKE_MATCH_1 STREQUAL "TP")
      set(tag_next TRUE)
    else()
      set(tag_next FALSE)
    endif()
    set(in_tags FALSE)
    continue()
  elseif(line MATCHES "^\\.TQ( |$)")
    set(tag_next TRUE)
    continue()
  elseif(line MATCHES "^\\.IP( |$)")
    string(APPEND entry " <para>")
    continue()
  elseif(line MATCHES "^\\.(B|I|SM|SB)( (.*))?$")
    # Font macros: their arguments joined by blanks.
    string(REGEX MATCHALL "\"[^\"]*\"|[^ \"]+" args "${CMAKE_MATCH_3}")
    list(TRANSFORM args REPLACE "^\"(.*)\"$" "\\1")
    list(JOIN args " " text)
  elseif(line MATCHES "^\\.(BI|BR|IB|IR|RB|RI)( (.*))?$")
    # Alternating fonts: their arguments run together.
    string(REGEX MATCHALL "\"[^\"]*\"|[^ \"]+" args "${CMAKE_MATCH_3}")
    list(TRANSFORM args REPLACE "^\"(.*)\"$" "\\1")
    list(JOIN args "" text)
  elseif(line MATCHES "^\\.")
    # Any other request (.RS, .nf...) adds no words.
    continue()
  else()
    set(text "${line}")
  endif()
  if(tag_next)
    set(tag_next FALSE)
    set(in_tags TRUE)
  elseif(in_tags)
    set(in_tags FALSE)
    string(APPEND entry " <body>")
  endif()
  string(APPEND entry " ${text}")
endforeach()
list(APPEND entries "${entry}")

# Each host by the words an entry names it with, the first as a fault names
# it.
set(host_words_POSIX "POSIX|Linux")
set(host_words_WINDOWS "Windows")
set(host_words_DOS "DOS")

# hosts_named(OUT WORDS): the hosts that WORDS name, each by its first word.
function(hosts_named out words)
  set(names "")
  foreach(host IN LISTS hosts)
    if(words MATCHES "(^|[^A-Za-z])(${host_words_${host}})([^A-Za-z]|$)")
      string(REGEX REPLACE "\\|.*$" "" name "${host_words_${host}}")
      list(APPEND names "${name}")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# The program's sources, and the folders their headers are included from.
set(program_folders src dos)
set(source_globs "")
foreach(folder IN LISTS program_folders)
  foreach(kind IN ITEMS cpp hpp h S)
    list(APPEND source_globs "${ROOT}/${folder}/*.${kind}")
  endforeach()
endforeach()
file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE "${ROOT}" ${source_globs})
list(SORT sources)

# The hosts that build each file of src/host/, by the build's lists.
include("${ROOT}/cmake/host_files.cmake")
set(host_of_TWIN POSIX)
get_cmake_property(variables VARIABLES)
list(FILTER variables INCLUDE REGEX "^COVOX2SVX_HOST_(REST|BYTES)_[A-Z0-9_]+$")
set(hosts "")
foreach(variable IN LISTS variables)
  string(REGEX REPLACE "^COVOX2SVX_HOST_(REST|BYTES)_" "" host "${variable}")
  if(DEFINED host_of_${host})
    set(host "${host_of_${host}}")
  endif()
  list(APPEND hosts ${host})
  foreach(file IN LISTS ${variable})
    if(NOT EXISTS "${ROOT}/src/host/${file}")
      message(FATAL_ERROR "cmake/host_files.cmake: ${variable} holds ${file}, which src/host/ has not")
    endif()
    list(APPEND hosts_of_src/host/${file} ${host})
    get_filename_component(folder "src/host/${file}" DIRECTORY)
    list(APPEND hosts_in_${folder} ${host})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES hosts)
list(SORT hosts)
list(LENGTH hosts host_count)
if(host_count EQUAL 0)
  message(FATAL_ERROR "cmake/host_files.cmake gives no host's files")
endif()
foreach(host IN LISTS hosts)
  if(NOT DEFINED host_words_${host})
    message(FATAL_ERROR "the host ${host} of cmake/host_files.cmake has no words here to know its entries by")
  endif()
endforeach()
if(NOT "DOS" IN_LIST hosts)
  message(FATAL_ERROR "cmake/host_files.cmake has no files of DOS, whose runtime dos/ is")
endif()
# The header at the top of src/host/ is every host's interface.
set(hosts_in_src/host ${hosts})

# Every other file: dos/ is DOS's, the rest of src/ every host's; a header
# of src/host/ has none until a file that includes it gives it some.
foreach(source IN LISTS sources)
  if(source MATCHES "^dos/")
    set(hosts_of_${source} DOS)
  elseif(NOT source MATCHES "^src/host/")
    set(hosts_of_${source} ${hosts})
  endif()
  list(REMOVE_DUPLICATES hosts_of_${source})
  # The headers it includes, found as the compiler finds them: beside it,
  # then in the folders of the program's sources.
  file(STRINGS "${ROOT}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  list(TRANSFORM lines REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1")
  get_filename_component(folder "${source}" DIRECTORY)
  set(includes_of_${source} "")
  foreach(path IN LISTS lines)
    foreach(base IN ITEMS "${folder}" ${program_folders})
      if(EXISTS "${ROOT}/${base}/${path}")
        cmake_path(SET header NORMALIZE "${base}/${path}")
        list(APPEND includes_of_${source} "${header}")
        break()
      endif()
    endforeach()
  endforeach()
endforeach()
# Each header of src/host/ takes the hosts of what includes it, until no
# header takes more. host.hpp includes one host's traits.hpp, by the host
# it is built for: what it includes takes those of its hosts that build the
# header's folder.
set(more TRUE)
while(more)
  set(more FALSE)
  foreach(source IN LISTS sources)
    foreach(header IN LISTS includes_of_${source})
      if(NOT header MATCHES "^src/host/.*\\.(hpp|h)$")
        continue()
      endif()
      get_filename_component(folder "${header}" DIRECTORY)
      foreach(host IN LISTS hosts_of_${source})
        if(source STREQUAL "src/host/host.hpp" AND NOT host IN_LIST hosts_in_${folder})
          continue()
        endif()
        if(NOT host IN_LIST hosts_of_${header})
          list(APPEND hosts_of_${header} ${host})
          set(more TRUE)
        endif()
      endforeach()
    endforeach()
  endforeach()
endwhile()

# The messages, folder by folder.
set(literal "\"([^\"\\\\\n]|\\\\.)*\"")
set(folders "")
set(total 0)
set(missing "")
set(unplaced "")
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
  set(own_hosts ${hosts_of_${source}})
  list(SORT own_hosts)
  if(own_hosts STREQUAL hosts)
    set(every_host TRUE)
  else()
    set(every_host FALSE)
  endif()
  set(own_words "")
  set(own_names "")
  foreach(host IN LISTS own_hosts)
    list(APPEND own_words "${host_words_${host}}")
    string(REGEX REPLACE "\\|.*$" "" name "${host_words_${host}}")
    list(APPEND own_names "${name}")
  endforeach()
  list(JOIN own_words "|" own_words)
  list(JOIN own_names " or " own_names)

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
    if(NOT own_hosts)
      list(APPEND unplaced "${source}")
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
    set(named "")
    foreach(e IN LISTS entries)
      set(at 0)
      set(whole TRUE)
      set(first -1)
      foreach(piece IN LISTS pieces)
        string(SUBSTRING "${e}" ${at} -1 after)
        string(FIND "${after}" "${piece}" where)
        if(where LESS 0)
          set(whole FALSE)
          break()
        endif()
        if(first LESS 0)
          math(EXPR first "${at} + ${where}")
        endif()
        string(LENGTH "${piece}" length)
        math(EXPR at "${at} + ${where} + ${length}")
      endforeach()
      if(whole)
        # What a paragraph says of some hosts alone, it begins with: "On
        # DOS:", "On POSIX systems, ...". A host it names after that is an
        # aside. The paragraph is the one the message was found in, or the
        # first of the body for a message in the tags.
        string(SUBSTRING "${e}" 0 ${first} before)
        string(FIND "${before}" "<para>" para REVERSE)
        if(para LESS 0)
          string(FIND "${e}" "<body>" para)
        endif()
        set(lead "")
        if(para GREATER_EQUAL 0)
          string(SUBSTRING "${e}" ${para} -1 lead)
        endif()
        set(alone "")
        set(on_hosts "")
        if(lead MATCHES "^<(body|para)> On ([^,:.]*)")
          set(on_hosts "${CMAKE_MATCH_2}")
          hosts_named(alone "${on_hosts}")
        endif()
        list(LENGTH alone alone_count)
        if(every_host)
          if(alone_count EQUAL 0 OR alone_count EQUAL host_count)
            set(found TRUE)
            break()
          endif()
          list(JOIN alone " and " named)
        elseif(alone_count GREATER 0)
          # A paragraph of some hosts alone must be of one of its own.
          if(on_hosts MATCHES "(^|[^A-Za-z])(${own_words})([^A-Za-z]|$)")
            set(found TRUE)
            break()
          endif()
          list(JOIN alone " and " named)
        else()
          # The hosts it names, anywhere.
          hosts_named(names "${e}")
          if(NOT names OR e MATCHES "(^|[^A-Za-z])(${own_words})([^A-Za-z]|$)")
            set(found TRUE)
            break()
          endif()
          list(JOIN names " and " named)
        endif()
      endif()
    endforeach()
    set(shown "${text}")
    string(REPLACE "<semicolon>" ";" shown "${shown}")
    string(REPLACE "<bracket>" "[" shown "${shown}")
    string(REPLACE "</bracket>" "]" shown "${shown}")
    if(NOT found AND every_host AND named)
      list(APPEND missing "${source}: \"${shown}\" (its entry speaks of ${named} alone, but every host can print it)")
    elseif(NOT found AND named)
      list(APPEND missing "${source}: \"${shown}\" (its entry does not say ${own_names})")
    elseif(NOT found)
      list(APPEND missing "${source}: \"${shown}\"")
    endif()
  endforeach()
endforeach()

foreach(folder IN LISTS folders)
  message(STATUS "${count_${folder}} messages in ${folder}/")
endforeach()
if(unplaced)
  list(REMOVE_DUPLICATES unplaced)
  list(JOIN unplaced "\n  " unplaced)
  message(FATAL_ERROR "in no host's list (cmake/host_files.cmake), nor included by a file that is, "
                      "so no host can be told for their messages:\n  ${unplaced}")
endif()
if(total LESS 10)
  message(FATAL_ERROR "found only ${total} messages in ${ROOT}/src and ${ROOT}/dos")
endif()
if(missing)
  list(REMOVE_DUPLICATES missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "DIAGNOSTICS has no entry for:\n  ${missing}")
endif()
message(STATUS "${total} messages, each in DIAGNOSTICS")
