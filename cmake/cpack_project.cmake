# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE): every time stamp
# in the package is the one date of the sources, so that two packings of the
# same sources give the same bytes. cpack takes it from SOURCE_DATE_EPOCH.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_COVOX2SVX_SOURCE_DATE_EPOCH}")
endif()
