# Writes the manual page for one system from doc/brimtal.1.in, the one
# source of the page for all of them, so that the pages cannot drift apart.
#
#   cmake -DSYSTEM=posix|windows -DINPUT=doc/brimtal.1.in -DOUTPUT=FILE -P manual.cmake
#
# A block of lines between `.\" {SYSTEM` and `.\" }` is kept for that
# system and dropped for every other; the marker lines themselves and the
# source's own comment block at its top go, and every other line is kept
# as it is.
file(READ ${INPUT} text)
set(open_marker ".\\\" {")
set(close_marker ".\\\" }\n")
set(page "")
while(NOT text STREQUAL "")
  string(FIND "${text}" "${open_marker}" at)
  if(at EQUAL -1)
    string(APPEND page "${text}")
    break()
  endif()
  string(SUBSTRING "${text}" 0 ${at} before)
  string(APPEND page "${before}")
  string(SUBSTRING "${text}" ${at} -1 text)
  string(FIND "${text}" "\n" line_end)
  string(LENGTH "${open_marker}" marker_length)
  math(EXPR name_length "${line_end} - ${marker_length}")
  string(SUBSTRING "${text}" ${marker_length} ${name_length} block_system)
  math(EXPR after_marker "${line_end} + 1")
  string(SUBSTRING "${text}" ${after_marker} -1 text)
  string(FIND "${text}" "${close_marker}" block_end)
  if(block_end EQUAL -1)
    message(FATAL_ERROR "${INPUT}: the block for ${block_system} is never closed")
  endif()
  if(block_system STREQUAL SYSTEM)
    string(SUBSTRING "${text}" 0 ${block_end} block)
    string(APPEND page "${block}")
  elseif(NOT block_system MATCHES "^(posix|windows)$")
    message(FATAL_ERROR "${INPUT}: a block for an unknown system, ${block_system}")
  endif()
  string(LENGTH "${close_marker}" close_length)
  math(EXPR after_block "${block_end} + ${close_length}")
  string(SUBSTRING "${text}" ${after_block} -1 text)
endwhile()
# The source's own comments, before the title, say how it is made.
string(FIND "${page}" ".TH " title)
string(SUBSTRING "${page}" ${title} -1 page)
file(WRITE ${OUTPUT} "${page}")
