# Run by cpack -G DEB on the tree it is about to pack (CPACK_PRE_BUILD_SCRIPTS):
# turns the plain layout that cmake --install makes into the one Debian's
# policy asks of a package: the copyright file in machine-readable form, made
# from LICENSE; NEWS.md as the upstream changelog (cmake/news_changelog.cmake)
# and the package's own revision in changelog.Debian; the notices of what
# the program holds of GCC's runtime (cmake/notices.cmake); the manual page
# compressed. The texts are compressed with gzip -9n, which stores no name or time, so that
# the same sources give the same bytes.
cmake_minimum_required(VERSION 3.25)
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
# Where policy puts these files is not the builder's choice.
if(NOT CPACK_COVOX2SVX_DOCDIR STREQUAL "share/doc/${CPACK_PACKAGE_NAME}"
   OR NOT CPACK_COVOX2SVX_MANDIR STREQUAL "share/man")
  message(FATAL_ERROR "a .deb keeps its documents in share/doc/${CPACK_PACKAGE_NAME} and its manual in "
                      "share/man, but this build has CMAKE_INSTALL_DOCDIR ${CPACK_COVOX2SVX_DOCDIR} "
                      "and CMAKE_INSTALL_MANDIR ${CPACK_COVOX2SVX_MANDIR}")
endif()
# A .deb depends on the system's C library, as every package does: one
# that held it would have to carry glibc's sources, or an offer of them,
# and the means to link the program again (the LGPL's terms). Read off the
# program itself, whatever its build says: a program that loads no
# libc.so holds its C library.
set(program "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/${CPACK_PACKAGE_NAME}")
execute_process(COMMAND "${CPACK_COVOX2SVX_OBJDUMP}" -p "${program}" OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${CPACK_COVOX2SVX_OBJDUMP} could not read ${program}")
endif()
if(NOT headers MATCHES "\n +NEEDED +libc\\.so\\.")
  message(FATAL_ERROR "this build's program holds the C library (it loads no libc.so), which a .deb does "
                      "not hold: build it with -DCOVOX2SVX_LINK=runtime (the default) or shared, and with "
                      "no -static among the linker flags")
endif()
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
set(man "${root}/share/man/man1/${CPACK_PACKAGE_NAME}.1")

function(gzip_in_place file)
  # Not the options of a GZIP in the environment, which gzip would take too.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=GZIP gzip -9n -- "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${file} failed")
  endif()
endfunction()

file(READ "${doc}/LICENSE" licence)
if(NOT licence MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(Permission is hereby granted[^\n]*\n.*)$")
  message(FATAL_ERROR "LICENSE is not the MIT licence with one copyright line")
endif()
set(holders "${CMAKE_MATCH_1}")
set(terms "${CMAKE_MATCH_2}")
# A paragraph's continuation lines start with a blank; an empty line is " .".
string(REGEX REPLACE "\n$" "" terms "${terms}")
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms " ${terms}")
# A program with GCC's runtime linked in carries its notices.
set(comment "")
if(CPACK_COVOX2SVX_LINKED_IN)
  include(${CMAKE_CURRENT_LIST_DIR}/notices.cmake)
  write_notices("/usr/bin/${CPACK_PACKAGE_NAME}" copyright "${CPACK_COVOX2SVX_LINKED_IN}"
                "${CPACK_COVOX2SVX_NOTICES}" "${doc}/NOTICES")
  file(CHMOD "${doc}/NOTICES" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  set(comment "Comment: /usr/bin/${CPACK_PACKAGE_NAME} has GCC's runtime libraries (libstdc++, libgcc)
 linked in, which their licence's Runtime Library Exception allows; their
 copyright and licence notices, with the source packages they come from,
 are in /usr/share/doc/${CPACK_PACKAGE_NAME}/NOTICES.gz.
")
  gzip_in_place("${doc}/NOTICES")
endif()
file(WRITE "${doc}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${CPACK_PACKAGE_NAME}
${comment}
Files: *
Copyright: ${holders}
License: Expat
${terms}
")
file(CHMOD "${doc}/copyright" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE "${doc}/LICENSE")

include(${CMAKE_CURRENT_LIST_DIR}/news_changelog.cmake)
news_changelog("${doc}/NEWS.md" "${CPACK_PACKAGE_VERSION}" "${CPACK_PACKAGE_NAME}"
               "${CPACK_PACKAGE_CONTACT}" "${doc}/changelog")
file(CHMOD "${doc}/changelog" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE "${doc}/NEWS.md")
# The package's own revision has its entry in changelog.Debian.gz, dated
# and signed as the news' newest.
file(STRINGS "${doc}/changelog" trailer REGEX "^ -- " LIMIT_COUNT 1)
file(WRITE "${doc}/changelog.Debian"
"${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}) unstable; urgency=medium

  * Upstream's own package of ${CPACK_PACKAGE_VERSION}, made by cpack; not a
    distribution's. Its news is in changelog.gz.

${trailer}
")
file(CHMOD "${doc}/changelog.Debian" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
gzip_in_place("${doc}/changelog")
gzip_in_place("${doc}/changelog.Debian")
gzip_in_place("${man}")

# The install made its directories under the umask of whoever packs; in the
# package every directory is 0755, whatever that was.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
