# The README's DOS memory figures are the build's: what the program keeps
# (its link map's __memory_paragraphs), what a conversion needs besides the
# samples (that and 16 bytes of DOS's header for the sample block), and the
# most samples that DOSBox's conventional memory holds then.
#   cmake -DMAP=COVOX2SV.MAP -DREADME=README.md -P check_memory.cmake

# What DOSBox leaves a program to allocate from, its default configuration:
# 40,557 paragraphs.
set(dosbox_free 648912)

function(with_commas value out)
  set(text "${value}")
  set(result "")
  while(text MATCHES "^([0-9]+)([0-9][0-9][0-9])$")
    set(result ",${CMAKE_MATCH_2}${result}")
    set(text "${CMAKE_MATCH_1}")
  endwhile()
  set(${out} "${text}${result}" PARENT_SCOPE)
endfunction()

file(STRINGS "${MAP}" lines REGEX "__memory_paragraphs = ")
list(LENGTH lines found)
if(NOT found EQUAL 1)
  message(FATAL_ERROR "${MAP} gives no __memory_paragraphs")
endif()
string(REGEX MATCH "0x([0-9a-fA-F]+)" hex "${lines}")
math(EXPR kept "0x${CMAKE_MATCH_1} * 16")
math(EXPR needed "${kept} + 16")
math(EXPR most "(${dosbox_free} - ${needed}) / 16 * 16")
math(EXPR too_many "${most} + 1")
foreach(name kept needed most too_many)
  with_commas(${${name}} ${name})
endforeach()

file(READ "${README}" readme)
string(REGEX REPLACE "[ \n]+" " " readme "${readme}")
set(missing "")
foreach(claim "plus ${needed} bytes free for the program, its own ${kept} and 16"
              "that is ${most} samples at most (${too_many} fail)")
  string(FIND "${readme}" "${claim}" at)
  if(at LESS 0)
    string(APPEND missing "\n  ${claim}")
  endif()
endforeach()
if(NOT missing STREQUAL "")
  message(FATAL_ERROR "the README does not say, as this build has it:${missing}")
endif()
message(STATUS "the program keeps ${kept} bytes; ${most} samples fit under DOSBox")
