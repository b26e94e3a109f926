// Engine result codes in words, and text from files and cards made safe to
// print, for the messages of the export tool and the shell tool.
#pragma once

#include <string>
#include <string_view>

// "WORDS (isam error CODE, file FILE)". When code and file are isam_error's and the
// engine knows the cause, "CAUSE (WORDS: isam error CODE, file FILE)".
std::string xtr_isam_text(int code, int file);

// text with every control character (C0 but tab and line feed, DEL, the C1
// code points) and every byte that is not part of well-formed UTF-8 shown as
// \xHH, byte by byte: a name read from a file or a card can then not move
// the cursor, retitle or clear the terminal it is printed on.
std::string xtr_printable(std::string_view text);
