# The README's DOS memory figures are bounds that this build keeps: what a
# conversion needs besides the samples is at most what the README says, and
# the most samples that DOSBox holds at least what it says. The build's exact
# figures are those its step cmake/dos_memory.cmake wrote to MEMORY.TXT.
#   cmake -DMEMORY=MEMORY.TXT -DREADME=README.md -P check_memory.cmake

# The number, commas dropped, that follows the first match of PATTERN in
# TEXT, whose one group is the number; WHERE names the text for the failure.
function(number_in text pattern where out)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${where} does not say \"${pattern}\"")
  endif()
  string(REPLACE "," "" number "${CMAKE_MATCH_1}")
  set(${out} "${number}" PARENT_SCOPE)
endfunction()

set(number "([0-9][0-9,]*)")
file(READ "${MEMORY}" figures)
number_in("${figures}" "plus ${number} bytes free" "${MEMORY}" needed)
number_in("${figures}" "at most ${number} samples" "${MEMORY}" most)

file(READ "${README}" readme)
string(REGEX REPLACE "[ \n]+" " " readme "${readme}")
number_in("${readme}" "plus at most ${number} KiB free for the program" "the README" needed_bound)
number_in("${readme}" "under DOSBox, that is at least ${number} samples" "the README" most_bound)
math(EXPR needed_bound "${needed_bound} * 1024")

set(wrong "")
if(needed GREATER needed_bound)
  string(APPEND wrong "\n  a conversion needs ${needed} bytes besides the samples, over the README's ${needed_bound}")
endif()
if(most LESS most_bound)
  string(APPEND wrong "\n  DOSBox holds ${most} samples at most, fewer than the README's ${most_bound}")
endif()
if(NOT wrong STREQUAL "")
  message(FATAL_ERROR "the README's DOS memory figures do not hold for this build:${wrong}")
endif()
message(STATUS "a conversion needs ${needed} bytes besides the samples (the README: at most ${needed_bound}); ${most} samples fit under DOSBox (the README: at least ${most_bound})")
