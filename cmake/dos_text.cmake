# A text file for the Windows and DOS packages, with DOS line ends so that any
# editor there shows it. With GROFF, IN is a manual page, rendered as plain
# text without overstrikes or escapes.
#   cmake -DIN=... -DOUT=... [-DGROFF=...] -P dos_text.cmake
if(GROFF)
  execute_process(COMMAND "${GROFF}" -man -Tascii -P-c -P-b -P-o -P-u "${IN}"
                  OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "groff could not render ${IN}")
  endif()
else()
  file(READ "${IN}" text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
if(NOT text MATCHES "\n$")
  string(APPEND text "\n")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
