# Run by cpack on the tree it is about to pack (CPACK_PRE_BUILD_SCRIPTS),
# whatever the archive (the zip, or a 7Z or TGZ someone asks for):
# adds NOTICES.TXT, the notices of what covox2svx.exe holds besides its own
# code. They are made where the zip is made, and nowhere else: a build
# needs none of it. The notices are doc/windows_notices.txt, written from
# the sources of the libraries that the link map shows in the program
# (tests/check_notices.cmake keeps the two in step); after them, whole, the
# GNU General Public License that GCC's notices name, versions 3 and 2, from
# CPACK_COVOX2SVX_LICENSE_TEXTS (the files GPL-3 and GPL-2 there). All of it
# is plain ASCII with DOS line ends, which every Notepad shows as it is.
cmake_minimum_required(VERSION 3.25)

file(READ "${CPACK_COVOX2SVX_NOTICES}" text)
set(section 0)
foreach(version 3 2)
  math(EXPR section "${section} + 1")
  set(licence "${CPACK_COVOX2SVX_LICENSE_TEXTS}/GPL-${version}")
  if(NOT EXISTS "${licence}")
    message(FATAL_ERROR "no text of the GNU GPL version ${version} at ${licence}: set "
                        "COVOX2SVX_LICENSE_TEXTS to a directory that holds GPL-3 and GPL-2")
  endif()
  file(READ "${licence}" gpl)
  if(NOT gpl MATCHES "^[ \t]*GNU GENERAL PUBLIC LICENSE\n[ \t]*Version ${version}, ")
    message(FATAL_ERROR "${licence} is not the GNU GPL version ${version}")
  endif()
  string(APPEND text "\n\n3.${section}. The GNU General Public License, version ${version}\n\n${gpl}")
endforeach()
string(REPLACE "\r\n" "\n" text "${text}")
string(REGEX REPLACE "\n+$" "" text "${text}")
string(APPEND text "\n")
# Beyond ASCII, a Notepad older than Windows 10's (1903) would need a
# byte-order mark to read UTF-8 as UTF-8: there is nothing beyond it.
if(text MATCHES "[^\t\n -~]")
  message(FATAL_ERROR "the notices hold a character that is not printable ASCII")
endif()
string(REPLACE "\n" "\r\n" text "${text}")

# cpack's tree for the zip is the zip's one folder (it adds the folder's
# name, CPACK_INCLUDE_TOPLEVEL_DIRECTORY, as it packs): the notices go
# beside the program.
file(WRITE "${CPACK_TEMPORARY_DIRECTORY}/NOTICES.TXT" "${text}")
