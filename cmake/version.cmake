# The version every package, the manual and the FreeDOS entry carry, and
# its date. The number is written once, in the project() line of
# CMakeLists.txt; NEWS.md says whether these sources are that release:
#   "## VERSION (YYYY-MM-DD)" as its newest entry: they are; the version is
#       VERSION, the date that day.
#   "## Unreleased" above it: they are what came after that release, which
#       no version may name; the version is VERSION+unreleased (sorting after
#       VERSION, before any later one), the date still the release's.
# A release gives "## Unreleased" its heading and raises the number, in one
# commit; the next change after it opens a new "## Unreleased".
#   cmake -P cmake/version.cmake     prints "VERSION DATE" of the tree it is in
# or include() it and call covox2svx_version().
cmake_minimum_required(VERSION 3.25)

set(COVOX2SVX_UNRELEASED_HEADING "Unreleased")
set(COVOX2SVX_UNRELEASED_SUFFIX "+unreleased")

function(covox2svx_version version_out date_out news_file project_version)
  file(STRINGS "${news_file}" headings REGEX "^## ")
  set(unreleased_entries 0)
  list(LENGTH headings count)
  if(count EQUAL 0)
    message(FATAL_ERROR "${news_file}: no entry")
  endif()
  list(GET headings 0 newest)
  string(STRIP "${newest}" newest)
  set(suffix "")
  # "## Unreleased" comes first, or not at all.
  foreach(heading IN LISTS headings)
    string(STRIP "${heading}" heading)
    if(heading STREQUAL "## ${COVOX2SVX_UNRELEASED_HEADING}" AND NOT heading STREQUAL newest)
      message(FATAL_ERROR "${news_file}: \"${heading}\" is not the newest entry")
    endif()
    if(heading STREQUAL "## ${COVOX2SVX_UNRELEASED_HEADING}")
      math(EXPR unreleased_entries "${unreleased_entries} + 1")
    endif()
  endforeach()
  if(unreleased_entries GREATER 1)
    message(FATAL_ERROR "${news_file}: more than one \"## ${COVOX2SVX_UNRELEASED_HEADING}\"")
  endif()
  if(newest STREQUAL "## ${COVOX2SVX_UNRELEASED_HEADING}")
    if(count LESS 2)
      message(FATAL_ERROR "${news_file}: \"${newest}\" follows no release")
    endif()
    list(GET headings 1 newest)
    string(STRIP "${newest}" newest)
    set(suffix "${COVOX2SVX_UNRELEASED_SUFFIX}")
  endif()
  if(NOT newest MATCHES "^## ([^ ]+) \\(([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\\)$")
    message(FATAL_ERROR "${news_file}: \"${newest}\" is not \"## VERSION (YYYY-MM-DD)\"")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL project_version)
    message(FATAL_ERROR "${news_file}: the newest release is ${CMAKE_MATCH_1}, but project() says "
                        "${project_version}: a release raises the number and dates its news in one commit")
  endif()
  set(${version_out} "${project_version}${suffix}" PARENT_SCOPE)
  set(${date_out} "${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()

# The number project() gives, read from the CMakeLists.txt of the tree
# `top`, for the scripts that run outside a build.
function(covox2svx_project_version out top)
  file(STRINGS "${top}/CMakeLists.txt" project_line REGEX "^project\\(covox2svx VERSION " LIMIT_COUNT 1)
  if(NOT project_line MATCHES "^project\\(covox2svx VERSION ([0-9]+\\.[0-9]+\\.[0-9]+)$")
    message(FATAL_ERROR "${top}/CMakeLists.txt: no \"project(covox2svx VERSION X.Y.Z\" line")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH top)
  covox2svx_project_version(release "${top}")
  covox2svx_version(version date "${top}/NEWS.md" "${release}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${version} ${date}")
endif()
