// cJSON's one use of sscanf reads back, with "%lg", a number it has just printed, to see whether
// 15 digits keep its value. strtod reads the number the same way; serving that call with it
// spares the image the C library's whole scanf machinery. Any other format stops the system.
#include <core/check.h>

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

extern "C" int m33_cjson_sscanf(const char* text, const char* format, ...) {
    if(strcmp(format, "%lg") != 0) velk_crash("cJSON sscanf format");
    char* end = nullptr;
    double value = strtod(text, &end);
    if(end == text) return 0;
    va_list args;
    va_start(args, format);
    *va_arg(args, double*) = value;
    va_end(args);
    return 1;
}
