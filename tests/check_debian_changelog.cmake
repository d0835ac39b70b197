# The Debian source package says what the news says: debian/changelog is the
# changelog that NEWS.md makes (as the .deb of cpack has it), so that its
# newest entry, whose date dpkg-buildpackage stamps every file with, is the
# news' newest; and debian/control's maintainer is the packages' contact.
#   cmake -DNEWS=... -DVERSION=... -DPACKAGE=... -DMAINTAINER=... -DDEBIAN=... -DOUT=... -P check_debian_changelog.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/news_changelog.cmake)
news_changelog("${NEWS}" "${VERSION}" "${PACKAGE}" "${MAINTAINER}" "${OUT}")
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${OUT}" "${DEBIAN}/changelog" RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "${DEBIAN}/changelog is not what ${NEWS} makes (${OUT}); make it again with\n"
                      "  cmake -DNEWS=NEWS.md -DVERSION=${VERSION} -DPACKAGE=${PACKAGE} \"-DMAINTAINER=${MAINTAINER}\" "
                      "-DOUT=debian/changelog -P cmake/news_changelog.cmake")
endif()
file(STRINGS "${DEBIAN}/control" maintainer REGEX "^Maintainer: ")
if(NOT maintainer STREQUAL "Maintainer: ${MAINTAINER}")
  message(FATAL_ERROR "${DEBIAN}/control has \"${maintainer}\", not \"Maintainer: ${MAINTAINER}\"")
endif()
