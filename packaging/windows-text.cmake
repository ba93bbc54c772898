# Writes a text file for Windows: INPUT, or the manual page INPUT rendered
# as plain text when GROFF is given, to OUTPUT with CR LF line ends.
if(GROFF)
  execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou -ww ${INPUT}
    OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
    message(FATAL_ERROR "groff could not render ${INPUT}: ${errors}")
  endif()
else()
  file(READ ${INPUT} text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
