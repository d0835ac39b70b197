# What every zip of the project is made with: Info-ZIP's zip (ZIP), writing
# to a file, so that every local header carries its entry's CRC and sizes.
# FreeDOS's installers walk the local headers and trust them, and a zip
# with data descriptors after the data (what a zip written as a stream has)
# is no package to them.
#
# What goes in is first copied to a stage of its own, with fixed modes and
# every time stamp SOURCE_DATE_EPOCH (in UTC, which the DOS time in a zip
# is), and zip keeps no owner, group or other Unix field (-X): two builds of
# the same sources give the same bytes, whatever the umask, user or path.
# Included by cmake/freedos_zip.cmake and cmake/windows_zip.cmake.

set(ENV{TZ} "UTC")

# Copies `files` (relative to `from`) to `stage`, each with the mode its
# `modes` entry names (644 or 755), and stamps them all with the epoch.
function(stage_files from stage files modes)
  file(REMOVE_RECURSE "${stage}")
  foreach(f m IN ZIP_LISTS files modes)
    cmake_path(GET f PARENT_PATH parent)
    file(MAKE_DIRECTORY "${stage}/${parent}")
    file(COPY_FILE "${from}/${f}" "${stage}/${f}" RESULT status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "could not copy ${f}: ${status}")
    endif()
    if(m STREQUAL "755")
      file(CHMOD "${stage}/${f}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
           GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
      file(CHMOD "${stage}/${f}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()
  execute_process(COMMAND touch -h -d "@${SOURCE_DATE_EPOCH}" -- ${files}
                  WORKING_DIRECTORY "${stage}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not set the time stamps in ${stage}")
  endif()
endfunction()

# Zips the files `list_file` names, in its order, from `directory`.
function(zip_files archive directory list_file)
  file(REMOVE "${archive}")
  execute_process(COMMAND "${ZIP}" -X -D -9 -q ${ARGN} "${archive}" -@
                  INPUT_FILE "${list_file}" WORKING_DIRECTORY "${directory}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not make ${archive}")
  endif()
endfunction()

