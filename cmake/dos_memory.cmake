# The DOS program's memory figures, as this build has them: what it keeps
# (its link map's __memory_paragraphs), what a conversion needs besides the
# samples (that and 16 bytes of DOS's header for the sample block), and the
# most samples that DOSBox's conventional memory holds then. Printed, and
# written to OUT in one line, which the DOS tests read.
#   cmake -DMAP=COVOX2SV.MAP -DOUT=MEMORY.TXT -P dos_memory.cmake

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
foreach(name kept needed most)
  with_commas(${${name}} ${name})
endforeach()

set(figures "COVOX2SV.COM keeps ${kept} bytes; a conversion needs N (rounded up to 16) plus ${needed} bytes free; under DOSBox at most ${most} samples")
file(WRITE "${OUT}" "${figures}\n")
message(STATUS "${figures}")
