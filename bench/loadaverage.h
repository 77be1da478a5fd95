#pragma once
// The machine's load average as /proc/loadavg gives it ("1.23 0.98 0.75"), for
// the benchmarks' output: their figures mean little on a busy machine.

#include <cstdio>
#include <string>

inline std::string loadAverage()
{
    std::string text;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        double one = 0;
        double five = 0;
        double fifteen = 0;
        if (std::fscanf(file, "%lf %lf %lf", &one, &five, &fifteen) == 3) {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%.2f %.2f %.2f", one, five, fifteen);
            text = buffer;
        }
        std::fclose(file);
    }
    return text.empty() ? std::string("unknown") : text;
}
