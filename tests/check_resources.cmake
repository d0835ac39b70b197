# The resources of the Windows program EXE, read back from it with windres
# (WINDRES) and objdump (OBJDUMP): a version resource with this release's
# version (VERSION, as cmake/version.cmake gives it) in numbers and in words, the
# project's name, description (DESCRIPTION) and copyright (LICENSE's line),
# and the file's name; and the manifest, which runs it as the user who
# starts it, on every Windows from Vista on, aware of long paths. Nothing in
# them holds a time stamp: two builds give the same bytes.
#   cmake -DEXE=... -DWINDRES=... -DOBJDUMP=... -DVERSION=... -DDESCRIPTION=... -DLICENSE=... -P check_resources.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${WINDRES}" -J coff -i "${EXE}" -O rc
                OUTPUT_VARIABLE rc RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "windres cannot read the resources of ${EXE}: ${errors}")
endif()
execute_process(COMMAND "${OBJDUMP}" -p "${EXE}" OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump cannot read ${EXE}")
endif()

set(faults "")
function(expect what pattern)
  if(NOT rc MATCHES "${pattern}")
    set(faults "${faults}\n  ${what}" PARENT_SCOPE)
  endif()
endfunction()
string(REGEX REPLACE "[][.*+?^$()|\\\\]" "\\\\\\0" literal_version "${VERSION}")
# In numbers, the release it is or follows.
string(REGEX REPLACE "\\+.*$" "" release "${VERSION}")
string(REPLACE "." ", " numbers "${release}")
expect("FILEVERSION ${numbers}, 0" "\n FILEVERSION ${numbers}, 0\n")
expect("PRODUCTVERSION ${numbers}, 0" "\n PRODUCTVERSION ${numbers}, 0\n")
expect("an application's file type (FILETYPE 0x1)" "\n FILETYPE 0x1\n")
expect("FileVersion ${VERSION}" "VALUE \"FileVersion\", \"${literal_version}\"\n")
expect("ProductVersion ${VERSION}" "VALUE \"ProductVersion\", \"${literal_version}\"\n")
expect("ProductName covox2svx" "VALUE \"ProductName\", \"covox2svx\"\n")
expect("OriginalFilename covox2svx.exe" "VALUE \"OriginalFilename\", \"covox2svx\\.exe\"\n")
string(REGEX REPLACE "[][.*+?^$()|\\\\]" "\\\\\\0" literal_description "${DESCRIPTION}")
expect("FileDescription ${DESCRIPTION}" "VALUE \"FileDescription\", \"${literal_description}\"\n")
file(STRINGS "${LICENSE}" copyright REGEX "^Copyright " LIMIT_COUNT 1)
string(REGEX REPLACE "[][.*+?^$()|\\\\]" "\\\\\\0" literal_copyright "${copyright}")
expect("LegalCopyright ${copyright}" "VALUE \"LegalCopyright\", \"${literal_copyright}\"\n")
expect("U.S. English in UTF-16 (040904B0, Translation 0x409, 1200)"
       "BLOCK \"040904B0\".*VALUE \"Translation\", 0x409, 1200\n")

# The manifest: resource 1 of type 24, as windres writes it out (each "
# doubled).
string(FIND "${rc}" "1 24 /* RT_MANIFEST */" at)
if(at LESS 0)
  set(faults "${faults}\n  a manifest (resource 1 of type 24, RT_MANIFEST)")
else()
  string(SUBSTRING "${rc}" ${at} -1 rc)
  expect("asInvoker" "<requestedExecutionLevel level=\"\"asInvoker\"\" uiAccess=\"\"false\"\"/>")
  expect("longPathAware" "<longPathAware [^>]*>true</longPathAware>")
  foreach(os e2011457-1546-43c5-a5fe-008deee3d3f0 35138b9a-5d96-4fbd-8e2d-a2440225f93a
             4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38 1f676c76-80e1-4239-95bb-83d0f6d0da78
             8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a)
    expect("supportedOS ${os}" "<supportedOS Id=\"\"\\{${os}\\}\"\"/>")
  endforeach()
endif()

# Every resource directory's time stamp is 0 (objdump shows each table).
string(REGEX MATCHALL "Time: [0-9a-f]+" stamps "${headers}")
if(NOT stamps)
  set(faults "${faults}\n  a resource directory that objdump shows")
endif()
foreach(stamp IN LISTS stamps)
  if(NOT stamp STREQUAL "Time: 00000000")
    set(faults "${faults}\n  no time stamp in the resource directory (${stamp})")
    break()
  endif()
endforeach()

if(faults)
  message(FATAL_ERROR "${EXE} lacks, in its resources:${faults}")
endif()
message(STATUS "${EXE}: version ${VERSION}, its product and copyright, and the manifest")
