# Upstream's check of its own Debian packaging, run by CI rather than by a
# build, so that a distribution's changes (a binNMU, an NMU, a team as the
# Maintainer) build as they are: the newest entry of debian/changelog is a
# Debian revision of the newest release, dated as that release's news (the
# date dpkg-buildpackage stamps every file with), by the packages' contact,
# who is also debian/control's Maintainer. Sources that came after the
# release (cmake/version.cmake) are no Debian upload: CI gives its build of
# them an entry of their own version.
#   cmake -DPACKAGE=... -DMAINTAINER=... -DOUT=... -P check_debian_changelog.cmake
include(${CMAKE_CURRENT_LIST_DIR}/news_changelog.cmake)
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH top)
covox2svx_project_version(release "${top}")
covox2svx_version(version date "${top}/NEWS.md" "${release}")
news_changelog("${top}/NEWS.md" "${version}" "${PACKAGE}" "${MAINTAINER}" "${OUT}")
file(STRINGS "${OUT}" news_trailer REGEX "^ -- " LIMIT_COUNT 1)
file(STRINGS "${top}/debian/changelog" heading LIMIT_COUNT 1)
file(STRINGS "${top}/debian/changelog" trailer REGEX "^ -- " LIMIT_COUNT 1)
string(REPLACE "." "\\." release_pattern "${release}")
if(NOT heading MATCHES "^${PACKAGE} \\(${release_pattern}-[1-9][0-9]*\\) ")
  message(FATAL_ERROR "debian/changelog: its newest entry, \"${heading}\", is no Debian revision of "
                      "${PACKAGE} ${release}")
endif()
if(NOT trailer STREQUAL news_trailer)
  message(FATAL_ERROR "debian/changelog: its newest entry ends \"${trailer}\", where the news' newest "
                      "makes \"${news_trailer}\"")
endif()
file(STRINGS "${top}/debian/control" maintainer REGEX "^Maintainer: ")
if(NOT maintainer STREQUAL "Maintainer: ${MAINTAINER}")
  message(FATAL_ERROR "debian/control has \"${maintainer}\", not \"Maintainer: ${MAINTAINER}\"")
endif()
