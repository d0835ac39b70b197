# The FreeDOS package, COVOX2SV.ZIP, in two steps of the DOS build.
#
# With SOURCES_ZIP: the sources (the files SOURCE_LIST names, relative to
# SOURCE_DIR) as one archive, SOURCES.ZIP, and the package's entry LSM,
# COVOX2SV.LSM, in the Linux Software Map form FreeDOS reads (Begin3 ... End,
# DOS line ends).
#
# With FREEDOS_ZIP: what the DOS build's install rules lay out (BIN\,
# DOC\COVOX2SV\, APPINFO\, SOURCE\COVOX2SV\), zipped with Deflate, every
# name 8.3 in capitals, the files in a fixed order.
#
# Every time stamp in both is SOURCE_DATE_EPOCH, so that two builds of the
# same sources give the same bytes.
cmake_minimum_required(VERSION 3.25)

# cmake -E tar stamps every entry with it (modification, access and change
# times alike, which --mtime would not), and string(TIMESTAMP) gives it.
set(ENV{SOURCE_DATE_EPOCH} "${SOURCE_DATE_EPOCH}")

function(zip_files archive directory list_file)
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${archive}" --format=zip "--files-from=${list_file}"
                  WORKING_DIRECTORY "${directory}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not make ${archive}")
  endif()
endfunction()

if(SOURCES_ZIP)
  file(REMOVE "${SOURCES_ZIP}")
  zip_files("${SOURCES_ZIP}" "${SOURCE_DIR}" "${SOURCE_LIST}")

  string(TIMESTAMP entered "%Y-%m-%d" UTC)
  set(fields
    "Title:          covox2svx"
    "Version:        ${VERSION}"
    "Entered-date:   ${entered}"
    "Description:    ${DESCRIPTION}"
    "Summary:        ${SUMMARY}"
    "Keywords:       sound, sample, Covox, IFF, 8SVX, convert"
    "Author:         ${AUTHORS}"
    "Maintained-by:  ${MAINTAINER}"
    "Platforms:      DOS (3.10 or later, on a 386 or later)"
    "Copying-policy: MIT")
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
file(REMOVE "${FREEDOS_ZIP}")
zip_files("${FREEDOS_ZIP}" "${stage}" "${BUILD_DIR}/freedos.txt")
