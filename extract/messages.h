// Engine result codes in words, for the messages of the export tool and the
// shell tool.
#pragma once

#include <string>

// "WORDS (isam error CODE, file FILE)" for the codes users meet most, else
// "isam error CODE (file FILE)". When code and file are isam_error's and the
// engine knows the cause, "CAUSE (WORDS: isam error CODE, file FILE)".
std::string xtr_isam_text(int code, int file);
