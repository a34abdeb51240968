// The string-keyed hash map of the registry, on the core heap.
#pragma once

#include <core/check.h>
#include <core/memmgr.h>

#define STBDS_REALLOC(context, ptr, size) velk_realloc((ptr), (size))
#define STBDS_FREE(context, ptr) velk_free(ptr)
#define STBDS_ASSERT(x) velk_assert(x)
#include <stb/stb_ds.h>
