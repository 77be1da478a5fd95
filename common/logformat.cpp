/*
 * A bounded vsnprintf whose result, when it reaches size, tells the caller that the text was cut.
 */
#include "logformat.h"

#include <cstdio>

int formatLogMessage(char* buffer, int size, const char* format, va_list args)
{
    if (size <= 0)
        return 0;
    buffer[0] = '\0';
    if (!format)
        return 0;
    const int length = std::vsnprintf(buffer, size_t(size), format, args);
    if (length < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return length;
}
