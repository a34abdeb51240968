// DfuSe firmware files: prefix, targets with their image elements, and the 16-byte DFU suffix
// with its CRC. The walk hands every element to a page task one flash page at a time.
#pragma once

#include <core/base.h>
#include <lib/toolbox/update_lib/update_reader.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct File File;

#define DFU_FILE_PREFIX_SIZE 11
#define DFU_FILE_TARGET_PREFIX_SIZE 274
#define DFU_FILE_ELEMENT_HEADER_SIZE 8
#define DFU_FILE_SUFFIX_SIZE 16
#define DFU_FILE_BCD_DFU 0x011A
#define DFU_FILE_ELEMENT_ALIGN 8192u

typedef struct __attribute__((packed)) {
    char szSignature[5]; // "DfuSe"
    uint8_t bVersion; // 1
    uint32_t DFUImageSize; // file size without the suffix
    uint8_t bTargets;
} DfuPrefix;

typedef struct __attribute__((packed)) {
    char szSignature[6]; // "Target"
    uint8_t bAlternateSetting;
    uint8_t bTargetNamed;
    uint8_t reserved[3];
    char szTargetName[255];
    uint32_t dwTargetSize;
    uint32_t dwNbElements;
} TargetPrefix;

typedef struct __attribute__((packed)) {
    uint32_t dwElementAddress;
    uint32_t dwElementSize;
} ImageElementHeader;

typedef struct __attribute__((packed)) {
    uint16_t bcdDevice;
    uint16_t idProduct;
    uint16_t idVendor;
    uint16_t bcdDFU;
    uint8_t ucDfuSignature_U;
    uint8_t ucDfuSignature_F;
    uint8_t ucDfuSignature_D;
    uint8_t bLength;
    uint32_t dwCRC;
} DfuSuffix;

#ifdef __cplusplus
static_assert(sizeof(DfuPrefix) == DFU_FILE_PREFIX_SIZE, "DfuSe prefix");
static_assert(sizeof(TargetPrefix) == DFU_FILE_TARGET_PREFIX_SIZE, "DfuSe target prefix");
static_assert(sizeof(ImageElementHeader) == DFU_FILE_ELEMENT_HEADER_SIZE, "DfuSe element header");
static_assert(sizeof(DfuSuffix) == DFU_FILE_SUFFIX_SIZE, "DFU suffix");
#endif

typedef struct {
    uint16_t vendor;
    uint16_t product;
    uint16_t device;
} DfuValidationParams;

typedef bool (*DfuPageTaskCb)(uint8_t page_index, const uint8_t* update_block, uint16_t update_block_len);
typedef void (*DfuPageTaskProgressCb)(uint8_t progress, void* context);
// NULL accepts every address.
typedef bool (*DfuAddressValidationCb)(size_t address);

// Where the flash's pages are: the walk cuts elements into pages and numbers them.
typedef struct {
    size_t (*page_size)(void);
    int16_t (*page_number)(size_t address); // -1 outside the flash
} DfuFlashGeometry;

typedef struct {
    const DfuFlashGeometry* flash;
    DfuPageTaskCb task_cb;
    DfuPageTaskProgressCb progress_cb;
    DfuAddressValidationCb address_cb;
    void* context; // passed to progress_cb
    uint32_t* pages_done; // when not NULL, counts the pages the task accepted
} DfuUpdateTask;

typedef enum : uint8_t {
    UpdateBlockResult_Unknown = 0,
    UpdateBlockResult_OK = 1,
    UpdateBlockResult_Skipped = 2,
    UpdateBlockResult_Failed = 3,
} DfuUpdateBlockResult;

// True when the CRC-32 over the whole file, suffix included, is 0xFFFFFFFF.
bool dfu_file_validate_crc(File* dfuf, DfuPageTaskProgressCb progress_cb, void* context);
// The number of targets, or 0 when the prefix or suffix is invalid.
uint8_t dfu_file_validate_headers(File* dfuf, const DfuValidationParams* reference_params);
// Runs every element of the first `n_targets` targets through the task; false at the first
// failed element or a short read of the file's structure.
bool dfu_file_process_targets(const DfuUpdateTask* task, File* dfuf, uint8_t n_targets);
// One element whose data starts at the file's current position.
DfuUpdateBlockResult dfu_file_perform_task_for_update_pages(
    const DfuUpdateTask* task, File* dfuf, const ImageElementHeader* header);

// The same over any reader.
bool dfu_file_validate_crc_reader(const UpdateReader* reader, DfuPageTaskProgressCb progress_cb, void* context);
uint8_t dfu_file_validate_headers_reader(const UpdateReader* reader, const DfuValidationParams* reference_params);
bool dfu_file_process_targets_reader(const DfuUpdateTask* task, const UpdateReader* reader, uint8_t n_targets);
DfuUpdateBlockResult dfu_file_perform_task_reader(
    const DfuUpdateTask* task, const UpdateReader* reader, const ImageElementHeader* header);

#ifdef __cplusplus
}
#endif
