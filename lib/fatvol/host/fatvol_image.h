// A block device over an image file for host programs and tests: sparse images, an optional
// undo journal (a failed command puts every sector back), a write limit that stands for a
// power cut, and switchable faults.
#pragma once

#include <lib/fatvol/fatvol_diskio.h>

#include <cstdint>
#include <string>

struct FatvolImage;

struct FatvolImageOptions {
    bool read_only = false;
    uint32_t erase_block = 512; // GET_BLOCK_SIZE answer, as the card driver gives it
    bool punch_zero = false; // all-zero writes become holes (keeps large test images sparse)
};

// Creates (or replaces) a sparse image file of size bytes.
bool fatvol_image_create(const char* path, uint64_t size, std::string* error);
FatvolImage* fatvol_image_open(const char* path, const FatvolImageOptions& options, std::string* error);
void fatvol_image_close(FatvolImage* image);
// Links the image as physical drive pdrv.
bool fatvol_image_attach(FatvolImage* image, BYTE pdrv);
uint64_t fatvol_image_sector_count(const FatvolImage* image);

// Power cut: after this many more sectors every write is lost (negative: no limit).
void fatvol_image_set_write_limit(FatvolImage* image, int64_t sectors);
bool fatvol_image_cut(const FatvolImage* image);
uint64_t fatvol_image_sectors_written(const FatvolImage* image);
void fatvol_image_set_faults(FatvolImage* image, bool fail_reads, bool fail_writes);
void fatvol_image_set_present(FatvolImage* image, bool present);

// Undo journal: from begin on, the first write of each sector saves its old content.
bool fatvol_image_undo_begin(FatvolImage* image, std::string* error);
void fatvol_image_undo_commit(FatvolImage* image);
bool fatvol_image_undo_rollback(FatvolImage* image);
