# The manual page as plain text, for the Windows and DOS packages: rendered
# by groff without overstrikes or escapes, with DOS line ends so that any
# editor shows it.
#   cmake -DGROFF=... -DMANUAL=... -DOUT=... -P manual_text.cmake
execute_process(COMMAND "${GROFF}" -man -Tascii -P-c -P-b -P-o -P-u "${MANUAL}"
                OUTPUT_VARIABLE text RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "groff could not render ${MANUAL}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
