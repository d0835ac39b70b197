# The one date every package takes its time stamps from, so that two builds
# of the same sources give the same bytes: SOURCE_DATE_EPOCH where the
# builder sets it (dpkg-buildpackage does, from debian/changelog, whose
# newest entry has the date of the news), else midnight UTC of the newest
# release of NEWS.md.
#   source_date_epoch(OUT NEWS_FILE)

function(source_date_epoch out news_file)
  if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
      message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"$ENV{SOURCE_DATE_EPOCH}\", not a number of seconds")
    endif()
    set(${out} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
    return()
  endif()
  # The newest release's date: an "## Unreleased" above it has none.
  file(STRINGS "${news_file}" headings REGEX "^## [^ ]+ \\(")
  list(GET headings 0 newest)
  if(NOT newest MATCHES "^## [^ ]+ \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
    message(FATAL_ERROR "${news_file}: \"${newest}\" is not \"## VERSION (YYYY-MM-DD)\"")
  endif()
  set(y "${CMAKE_MATCH_1}")
  set(m "${CMAKE_MATCH_2}")
  set(d "${CMAKE_MATCH_3}")
  # A leading zero would make math() read octal.
  string(REGEX REPLACE "^0" "" m "${m}")
  string(REGEX REPLACE "^0" "" d "${d}")
  # Days since 1970-01-01 in the proleptic Gregorian calendar, counting
  # years from March so that a leap day ends its year.
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
    math(EXPR mp "${m} + 9")
  else()
    math(EXPR mp "${m} - 3")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  math(EXPR doy "(153 * ${mp} + 2) / 5 + ${d} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR days "${era} * 146097 + ${doe} - 719468")
  math(EXPR seconds "${days} * 86400")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()
