// The co-processor's boot-loader dialogue: reset it into its UART boot loader, answer the menu,
// raise the link speed, choose the image type and slot, upload the image with Kermit and wait
// for the loader's verdict. One SlUpdater per image; it runs on the thread that allocated it.
//
// The image comes through SlUpdaterImageIo, so the caller decides where it lives (a file on the
// card for the update task).
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    Si917BootloaderStateInit = 0,
    Si917BootloaderStateBoot = 1,
    Si917BootloaderStateChangeBaudRate = 2,
    Si917BootloaderStateChangeBaudRateNewLeader = 3,
    Si917BootloaderStateChangeBaudRateSuccess = 4,
    Si917BootloaderStateSetImageType = 5,
    Si917BootloaderStateSetImageSlot = 6,
    Si917BootloaderStateKermitInit = 7,
    Si917BootloaderStateKermitSend = 8,
    Si917BootloaderStateWaitInstall = 9,
    Si917BootloaderStateInstallSuccess = 10,
    Si917BootloaderStateInstallFail = 11,
} Si917BootloaderState;

typedef enum {
    Si917BootloaderModeDefault = 0,
    Si917BootloaderModeProbe = 1,
} Si917BootloaderMode;

typedef enum {
    SlUpdaterProgressPhaseUploading = 0,
    SlUpdaterProgressPhaseAwaitingInstall = 1,
    SlUpdaterProgressPhaseNone = 2,
} SlUpdaterProgressPhase;

typedef void (*SlUpdaterProgressCallback)(SlUpdaterProgressPhase phase, uint8_t percent, void* context);

typedef enum {
    SlUpdaterStatusOk = 0,
    SlUpdaterStatusFileNotFound = 1,
    SlUpdaterStatusFailure = 2,
} SlUpdaterStatus;

typedef struct {
    const char* choice; // the baud menu's key
    uint32_t baudrate;
} SlUpdaterBaudeRate;

#define SL_UPDATER_BAUDRATE_COUNT 6u
// Indexed by the baud throttle: 921600, 460800, 230400, 115200, 38400, 9600.
extern const SlUpdaterBaudeRate sl_updater_baudrate[SL_UPDATER_BAUDRATE_COUNT];

// Where the image comes from. Each attempt opens it, reads it from the start, and closes it.
typedef struct {
    // False when the image cannot be opened (the attempt ends with FileNotFound); else its size.
    bool (*open)(void* context, uint64_t* size);
    // Up to `length` bytes; the count, 0 at the end, negative on a read error.
    int32_t (*read)(void* context, uint8_t* buffer, size_t length);
    void (*close)(void* context);
} SlUpdaterImageIo;

typedef struct SlUpdater SlUpdater;

SlUpdater* sl_updater_alloc(void);
void sl_updater_free(SlUpdater* updater);
void sl_updater_set_progress_callback(SlUpdater* updater, SlUpdaterProgressCallback callback, void* context);

// One complete attempt: the image as the radio stack (slot 0) or the application (slot 1), at
// the rate of `baud_throttle` (an index into sl_updater_baudrate), waiting at most
// `install_timeout_seconds` (after 3 s of silence) for the verdict.
SlUpdaterStatus sl_updater_run(SlUpdater* updater, const SlUpdaterImageIo* image, void* image_context,
                               bool is_stack_image, uint8_t install_timeout_seconds, uint8_t baud_throttle);

// The update task's policy for one image: up to three attempts, at 921600, 460800 and 230400
// baud, with an install time-out of 30 s (radio stack) or 15 s (application). A missing image
// is not retried. `name` ("917 NWP", "917 FW") is used in the log lines (tag "UpdExecTask").
#define SL_UPDATER_ATTEMPTS 3u
#define SL_UPDATER_STACK_INSTALL_TIMEOUT_S 30u
#define SL_UPDATER_APP_INSTALL_TIMEOUT_S 15u
SlUpdaterStatus sl_updater_run_with_retries(SlUpdater* updater, const SlUpdaterImageIo* image, void* image_context,
                                            bool is_stack_image, const char* name);

// The dialogue's state after the last attempt (for diagnostics and tests).
Si917BootloaderState sl_updater_get_state(const SlUpdater* updater);

#ifdef __cplusplus
}
#endif
