# The notices of what the toolchain links into PROGRAM besides the
# project's own code: for each of LIBRARIES (the static libraries it links
# in), the copyright file of the package that installed it, whole, after a
# line naming that package and its source package, as dpkg knows them; or,
# with NOTICES, those files. Writes OUT. Run where a package is made, never
# by a build: a system without dpkg builds the program all the same.
#   cmake -DPROGRAM=... -DLICENSE=... "-DLIBRARIES=a;b" [-DNOTICES=...] -DOUT=... -P notices.cmake
# or include() it and call write_notices() with the same five.
cmake_minimum_required(VERSION 3.25)

function(write_notices PROGRAM LICENSE LIBRARIES NOTICES OUT)
  set(sections)
  set(names)
  set(seen)
  if(NOTICES)
    foreach(f IN LISTS NOTICES)
      list(APPEND sections "${f}")
      list(APPEND names "${f}")
    endforeach()
  else()
    foreach(library IN LISTS LIBRARIES)
      file(REAL_PATH "${library}" path)
      cmake_path(GET path FILENAME name)
      list(APPEND names "${name}")
      execute_process(COMMAND dpkg -S "${path}" OUTPUT_VARIABLE owner ERROR_QUIET RESULT_VARIABLE status)
      if(NOT status EQUAL 0 OR NOT owner MATCHES "^([^:, ]+)(:[a-z0-9]+)?: ")
        message(FATAL_ERROR "no package is known to hold ${path}: set COVOX2SVX_NOTICES to the "
                            "copyright files of the libraries the toolchain links in")
      endif()
      set(package "${CMAKE_MATCH_1}")
      set(copyright "/usr/share/doc/${package}/copyright")
      execute_process(COMMAND dpkg-query -W "-f=\${Package} \${Version}, from the source package \${source:Package} \${source:Version}"
                      "${package}" OUTPUT_VARIABLE named RESULT_VARIABLE status)
      if(NOT status EQUAL 0 OR NOT EXISTS "${copyright}")
        message(FATAL_ERROR "no copyright file of ${package} at ${copyright}")
      endif()
      # Packages of one source often carry one text: each text once.
      file(SHA256 "${copyright}" sum)
      if(NOT sum IN_LIST seen)
        list(APPEND seen "${sum}")
        list(APPEND sections "${copyright}|${named}")
      endif()
    endforeach()
  endif()

  list(REMOVE_DUPLICATES names)
  list(JOIN names ", " libraries)
  set(text "${PROGRAM} holds, besides the project's own code (${LICENSE}), code from the
libraries that the toolchain it was built with links in (${libraries}).
Their copyright and licence notices follow, as the packages of the system it
was built on give them; their sources are those packages' sources.
")
  foreach(section IN LISTS sections)
    string(REPLACE "|" ";" fields "${section}")
    list(GET fields 0 f)
    file(READ "${f}" notices)
    string(APPEND text "\n\n==== ${f}")
    list(LENGTH fields count)
    if(count GREATER 1)
      list(GET fields 1 named)
      string(APPEND text " (${named})")
    endif()
    string(APPEND text " ====\n\n${notices}")
  endforeach()
  file(WRITE "${OUT}" "${text}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  write_notices("${PROGRAM}" "${LICENSE}" "${LIBRARIES}" "${NOTICES}" "${OUT}")
endif()
