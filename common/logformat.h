#pragma once
// The printf step both programs' logs share.

#include <cstdarg>

// Formats into `buffer`, cut at size - 1 bytes and always NUL-terminated. Returns
// the length the whole message would have; 0, with an empty buffer, for no format
// or a formatting error.
int formatLogMessage(char* buffer, int size, const char* format, va_list args);
