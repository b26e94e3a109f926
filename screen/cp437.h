// Code page 437: each of the 256 character codes as Unicode, as plain ASCII
// for terminals without UTF-8, and back from Unicode for typed characters.
#pragma once

extern const char32_t cp437_unicode[256];
extern const char cp437_ascii[256];
// The code of a typed Unicode character, or -1 when the code page lacks it.
int cp437_from_unicode(char32_t u);
