#pragma once
// DSP access services: debug output. Both calls are optional symbols.
#ifdef __cplusplus
extern "C" {
#endif

// Formats and writes one debug message of the given priority and source location.
int Sedu_debug_v2(int prio, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Older form: writes an already formatted text.
int Sedu_debug(const char* text, int prio, const char* file, int line);

#ifdef __cplusplus
}
#endif
