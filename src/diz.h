// The text of a FILE_ID.DIZ, the description an uploader puts in an
// archive, cleaned into lines of plain text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brimtal {

// The lines of a FILE_ID.DIZ's bytes, made in this order:
//   1. every CR byte is dropped, wherever it stands (CR LF ends a line as
//      LF does);
//   2. every ANSI control sequence is removed whole: ESC, '[', any bytes
//      0x30 to 0x3F, any bytes 0x20 to 0x2F, and one final byte 0x40 to
//      0x7E, as in the colours of "ESC[0;1;33m" and the mode of "ESC[=7h".
//      An ESC that begins no such whole sequence is dropped alone, as the
//      next step would drop it, and the bytes after it stay text;
//   3. every other byte below 0x20 but tab and LF, and 0x7F, is dropped:
//      among them the Ctrl-Z (0x1A) that DOS editors put after the last
//      line, which no sequence can hold, so that it goes wherever it
//      stands. Bytes from 0x80 on are text: the art of a code page such as
//      CP437 stays as it is;
//   4. the text is split into lines at each LF;
//   5. lines that hold nothing but spaces and tabs are dropped at the start
//      and at the end of the text; those between lines of text stay.
// Every other byte stays, spaces at a line's end too. A DIZ with no line
// left gives no lines.
std::vector<std::string> diz_lines(std::string_view diz);

}  // namespace brimtal
