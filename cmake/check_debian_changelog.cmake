# Upstream's check of its own Debian packaging, run by CI rather than by a
# build, so that a distribution's changes (a binNMU, an NMU, a team as the
# Maintainer) build as they are: the newest entry of debian/changelog is a
# Debian revision of this version, dated as the news' newest entry (the date
# dpkg-buildpackage stamps every file with), by the packages' contact, who
# is also debian/control's Maintainer.
#   cmake -DNEWS=... -DVERSION=... -DPACKAGE=... -DMAINTAINER=... -DDEBIAN=... -DOUT=... -P check_debian_changelog.cmake
include(${CMAKE_CURRENT_LIST_DIR}/news_changelog.cmake)
news_changelog("${NEWS}" "${VERSION}" "${PACKAGE}" "${MAINTAINER}" "${OUT}")
file(STRINGS "${OUT}" news_trailer REGEX "^ -- " LIMIT_COUNT 1)
file(STRINGS "${DEBIAN}/changelog" heading LIMIT_COUNT 1)
file(STRINGS "${DEBIAN}/changelog" trailer REGEX "^ -- " LIMIT_COUNT 1)
string(REPLACE "." "\\." version_pattern "${VERSION}")
if(NOT heading MATCHES "^${PACKAGE} \\(${version_pattern}-[1-9][0-9]*\\) ")
  message(FATAL_ERROR "${DEBIAN}/changelog: its newest entry, \"${heading}\", is no Debian revision of "
                      "${PACKAGE} ${VERSION}")
endif()
if(NOT trailer STREQUAL news_trailer)
  message(FATAL_ERROR "${DEBIAN}/changelog: its newest entry ends \"${trailer}\", where the news' newest "
                      "makes \"${news_trailer}\"")
endif()
file(STRINGS "${DEBIAN}/control" maintainer REGEX "^Maintainer: ")
if(NOT maintainer STREQUAL "Maintainer: ${MAINTAINER}")
  message(FATAL_ERROR "${DEBIAN}/control has \"${maintainer}\", not \"Maintainer: ${MAINTAINER}\"")
endif()
