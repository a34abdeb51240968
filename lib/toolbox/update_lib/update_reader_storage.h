// Update readers over storage files.
#pragma once

#include <lib/toolbox/update_lib/update_reader.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct File File;

// A reader over an open file; the file must outlive the reader.
void update_reader_init_file(UpdateReader* reader, File* file);

// A file source that opens paths read-only (must exist) with `file`, a handle it does not own.
void update_file_source_init_storage(UpdateFileSource* source, File* file);

#ifdef __cplusplus
}
#endif
