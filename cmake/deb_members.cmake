# Run by cpack -G DEB on the .deb it has made (CPACK_POST_BUILD_SCRIPTS):
# cpack gives each member of the package (debian-binary, control.tar.gz,
# data.tar.gz) the mode its file had, which the packer's umask decides, so
# that a packing under umask 077 differs from one under 022. The members are
# put together again in ar's deterministic mode: mode 0644, owner 0, time 0,
# whatever the umask. dpkg reads that form as it reads its own.
cmake_minimum_required(VERSION 3.25)
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(dir "${deb}.members")
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${CPACK_COVOX2SVX_AR}" x "${deb}" WORKING_DIRECTORY "${dir}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${CPACK_COVOX2SVX_AR} could not take ${deb} apart")
  endif()
  file(REMOVE "${deb}")
  # A .deb's members in the order dpkg wants them.
  execute_process(COMMAND "${CPACK_COVOX2SVX_AR}" rcD "${deb}" debian-binary control.tar.gz data.tar.gz
                  WORKING_DIRECTORY "${dir}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${CPACK_COVOX2SVX_AR} could not put ${deb} together again")
  endif()
  file(REMOVE_RECURSE "${dir}")
endforeach()
