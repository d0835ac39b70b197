# The FreeDOS package, COVOX2SV.ZIP, in two steps of the DOS build.
#
# With SOURCES_ZIP: the sources (the files SOURCE_LIST names with their
# modes, relative to SOURCE_DIR) as one archive, SOURCES.ZIP, and the
# package's entry LSM, COVOX2SV.LSM, in the Linux Software Map form FreeDOS
# reads (Begin3 ... End, DOS line ends, no line over 127 characters).
#
# With FREEDOS_ZIP: what the DOS build's install rules lay out (BIN\,
# DOC\COVOX2SV\, APPINFO\, SOURCE\COVOX2SV\), zipped with Deflate, every
# name 8.3 in capitals, the files in a fixed order, with DOS attributes.
#
# Both are written by Info-ZIP's zip (ZIP) through cmake/zip_files.cmake.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/zip_files.cmake)
# The LSM's date: string(TIMESTAMP) gives SOURCE_DATE_EPOCH's.
set(ENV{SOURCE_DATE_EPOCH} "${SOURCE_DATE_EPOCH}")

# An LSM field: `name` padded to the values' column, then `value` in lines
# of at most 79 characters, each after the first indented to that column,
# as FreeDOS's own entries wrap a long value.
function(lsm_field out name value)
  string(LENGTH "${name}:" length)
  math(EXPR pad "16 - ${length}")
  string(REPEAT " " ${pad} padding)
  string(REPEAT " " 16 indent)
  string(REPLACE " " ";" words "${value}")
  set(lines)
  set(line "${name}:${padding}")
  set(empty TRUE)
  foreach(w IN LISTS words)
    string(LENGTH "${line} ${w}" next)
    if(NOT empty AND next GREATER 79)
      list(APPEND lines "${line}")
      set(line "${indent}${w}")
    elseif(empty)
      string(APPEND line "${w}")
    else()
      string(APPEND line " ${w}")
    endif()
    set(empty FALSE)
  endforeach()
  list(APPEND lines "${line}")
  list(LENGTH lines count)
  set(continued "")
  if(count GREATER 1)
    list(SUBLIST lines 1 -1 continued)
  endif()
  if(continued MATCHES ":")
    # FreeDOS's reader would take such a line for a field of its own.
    message(FATAL_ERROR "${name}: a continuation line with a ':' in it")
  endif()
  list(JOIN lines "\r\n" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(SOURCES_ZIP)
  # SOURCE_LIST: a mode (644, 755) and a path a line, as git ls-files -s
  # gives them.
  file(STRINGS "${SOURCE_LIST}" entries)
  set(files)
  set(modes)
  foreach(entry IN LISTS entries)
    if(NOT entry MATCHES "^(644|755) (.+)$")
      message(FATAL_ERROR "${SOURCE_LIST}: not a mode and a path: ${entry}")
    endif()
    list(APPEND modes "${CMAKE_MATCH_1}")
    list(APPEND files "${CMAKE_MATCH_2}")
  endforeach()
  cmake_path(GET SOURCES_ZIP PARENT_PATH out)
  set(stage "${out}/sources")
  stage_files("${SOURCE_DIR}" "${stage}" "${files}" "${modes}")
  # DOS gives no file or folder a name that begins with a dot (.ci,
  # .gitignore), and UnZip there would make none of them: such a name is
  # stored with '_' for that dot, and DOTNAMES.TXT says what each was.
  set(names)
  set(dotnames "")
  foreach(f IN LISTS files)
    string(REGEX REPLACE "(^|/)\\." "\\1_" stored "${f}")
    if(NOT stored STREQUAL f)
      cmake_path(GET stored PARENT_PATH parent)
      file(MAKE_DIRECTORY "${stage}/${parent}")
      file(RENAME "${stage}/${f}" "${stage}/${stored}")
      string(APPEND dotnames "${stored} ${f}\r\n")
    endif()
    list(APPEND names "${stored}")
  endforeach()
  if(NOT dotnames STREQUAL "")
    file(WRITE "${stage}/DOTNAMES.TXT"
         "The names below begin with a dot where long names are kept. DOS gives\r\n"
         "no name that begins with one, so here each is stored with '_' for that\r\n"
         "dot. Elsewhere, give each file its name again: first the name here,\r\n"
         "then its own.\r\n\r\n${dotnames}")
    execute_process(COMMAND touch -d "@${SOURCE_DATE_EPOCH}" -- DOTNAMES.TXT WORKING_DIRECTORY "${stage}")
    file(CHMOD "${stage}/DOTNAMES.TXT" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND names DOTNAMES.TXT)
  endif()
  # The folders a rename left empty stay out of the zip, which names files.
  string(REPLACE ";" "\n" names "${names}")
  file(WRITE "${out}/sources.zip.txt" "${names}\n")
  zip_files("${SOURCES_ZIP}" "${stage}" "${out}/sources.zip.txt")

  string(TIMESTAMP entered "%Y-%m-%d" UTC)
  set(fields)
  foreach(field IN ITEMS
      "Title|covox2svx" "Version|${VERSION}" "Entered-date|${entered}" "Description|${DESCRIPTION}"
      "Summary|${SUMMARY}" "Keywords|sound, sample, Covox, IFF, 8SVX, convert" "Author|${AUTHORS}"
      "Maintained-by|${MAINTAINER}" "Platforms|DOS (3.10 or later, on a 386 or later)"
      "Copying-policy|MIT")
    string(FIND "${field}" "|" bar)
    string(SUBSTRING "${field}" 0 ${bar} name)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${field}" ${bar} -1 value)
    lsm_field(text "${name}" "${value}")
    list(APPEND fields "${text}")
  endforeach()
  list(JOIN fields "\r\n" text)
  file(WRITE "${LSM}" "Begin3\r\n${text}\r\nEnd\r\n")
  return()
endif()

set(stage "${BUILD_DIR}/freedos")
file(REMOVE_RECURSE "${stage}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${stage}"
                OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not install the DOS build into ${stage}")
endif()
file(GLOB_RECURSE files RELATIVE "${stage}" "${stage}/*")
list(SORT files)
# DOS knows names of up to eight characters and an extension of up to three.
set(part "[A-Z0-9_-][A-Z0-9_-]?[A-Z0-9_-]?[A-Z0-9_-]?[A-Z0-9_-]?[A-Z0-9_-]?[A-Z0-9_-]?[A-Z0-9_-]?")
set(ext "(\\.[A-Z0-9_-][A-Z0-9_-]?[A-Z0-9_-]?)?")
foreach(f IN LISTS files)
  if(NOT f MATCHES "^(${part}${ext}/)*${part}${ext}$")
    message(FATAL_ERROR "${f} in the FreeDOS package is not an 8.3 name in capitals")
  endif()
endforeach()
string(REPLACE ";" "\n" list "${files}")
file(WRITE "${BUILD_DIR}/freedos.txt" "${list}\n")
# The same files again, with fixed modes and times; -k: DOS attributes, and
# the entries marked as made on DOS.
set(modes ${files})
list(TRANSFORM modes REPLACE "^.+$" "644")
stage_files("${stage}" "${stage}-zip" "${files}" "${modes}")
zip_files("${FREEDOS_ZIP}" "${stage}-zip" "${BUILD_DIR}/freedos.txt" -k)
