// The hash map's implementation, compiled once.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_DS_IMPLEMENTATION
#include <applications/services/font_registry/font_registry_map.h>
#pragma GCC diagnostic pop
