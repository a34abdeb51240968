// A file-system driver of the engine over the host's files, as the default drive.
#pragma once

void asset_fs_register(void);
