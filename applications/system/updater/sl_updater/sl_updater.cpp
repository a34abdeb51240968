/*
 * Drives a boot loader over a serial port: it answers text prompts with single keys, switches the
 * baud rate, uploads an image with Kermit and waits for the install verdict. The receive interrupt
 * fills a stream buffer; the event loop moves its bytes into rx_string, which the dialogue
 * consumes as bootloader_state advances. An idle timer, restarted by received bytes, resends a
 * Kermit packet or ends a silent run. Stopping the loop carries no result of its own: the state it
 * stops in decides between success and failure, and the retry wrapper then tries a lower rate.
 */
#include <applications/system/updater/sl_updater/sl_updater.h>

#include <applications/system/updater/helpers/fkermit.h>
#include <core/check.h>
#include <core/critical.h>
#include <core/event_loop.h>
#include <core/kernel.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <core/stream_buffer.h>
#include <core/string.h>
#include <hal/velk_hal_power.h>
#include <hal/velk_hal_serial.h>
#include <hal/velk_hal_serial_control.h>

#include <string.h>

#define TAG "SlUpdater"
#define TAG_TASK "UpdExecTask"

#define SL_UPDATER_RX_BUFFER_SIZE 512u
// The silence after which a run is given up. During the upload it is also the delay before a
// packet is sent again.
#define SL_UPDATER_IDLE_TIMEOUT_MS 3000u
#define SL_UPDATER_TICK_MS 100u
#define SL_UPDATER_BOOT_BAUD_RATE 115200u
#define SL_UPDATER_AUTO_BAUD_TIMEOUT_MS 13000u
#define SL_UPDATER_IMAGE_TYPE_DELAY_MS 10u
// Only announced to the peer in the S packet. No timer here uses it; resending on this side
// follows the idle timer.
#define SL_UPDATER_KERMIT_TIMEOUT_S 2u

// Menu key and matching port rate, fastest first. The index is the attempt number, so the order
// decides how retries slow down: attempt 0 uses 921600, attempt 1 460800, attempt 2 230400.
const SlUpdaterBaudeRate sl_updater_baudrate[SL_UPDATER_BAUDRATE_COUNT] = {
    {"4", 921600}, {"3", 460800}, {"2", 230400}, {"5", 115200}, {"1", 38400}, {"0", 9600},
};

struct SlUpdater {
    VelkEventLoop* event_loop;
    VelkStreamBuffer* rx_buffer;
    VelkString* rx_string; // text received since the last matched prompt
    // NULL outside a run, which is how sl_updater_run and sl_updater_free check that no run is in
    // progress.
    VelkHalSerialHandle* serial_handle; // while a run is in progress
    VelkEventLoopTimer* idle_timer;
    uint32_t idle_interval_ms; // the idle timer's interval: 3 s, then the install time-out
    bool install_timeout_armed; // the idle timer runs with the install time-out

    uint8_t install_timeout_seconds;
    bool is_stack_image;
    // Index into sl_updater_baudrate, checked against the table's size when a run starts.
    uint8_t baud_throttle;
    Si917BootloaderState bootloader_state;
    Si917BootloaderMode bootloader_mode;

    const SlUpdaterImageIo* image;
    void* image_context;
    uint64_t image_size;
    // Bytes handed to the Kermit sender so far. It must equal image_size when the reader reports
    // the end, or the upload is abandoned.
    uint64_t image_position;
    // Stays set until the next run: further reads fail at once and the run reports failure.
    bool image_read_failed;

    Kermit* kermit;
    SlUpdaterProgressCallback progress_callback;
    void* progress_callback_context;

    // Bytes the receive interrupt could not store (buffer full), reported from the loop.
    uint32_t rx_dropped;
};

static void sl_updater_progress(SlUpdater* updater, SlUpdaterProgressPhase phase, uint8_t percent) {
    if(updater->progress_callback) updater->progress_callback(phase, percent, updater->progress_callback_context);
}

// Waits without a time limit for the port to take the data, and needs serial_handle, so it may be
// called only during a run.
static void sl_updater_tx(SlUpdater* updater, const void* data, size_t size) {
    velk_hal_serial_tx(updater->serial_handle, (const uint8_t*)data, size, VelkWaitForever);
}

static void sl_updater_tx_char(SlUpdater* updater, char c) { sl_updater_tx(updater, &c, 1); }

// (Re)starts the idle watchdog with its current interval (a start request applied by the loop).
static void sl_updater_idle_timer_start(SlUpdater* updater, uint32_t interval_ms) {
    // Remembered because the receive callback restarts the timer with the same interval and the
    // tick computes the install progress from it.
    updater->idle_interval_ms = interval_ms;
    velk_event_loop_timer_start(updater->idle_timer, interval_ms);
}

// Leaves bootloader_state as it is. Set InstallSuccess before calling this if the run has
// succeeded; any other state is reported as a failure.
static void sl_updater_stop(SlUpdater* updater) {
    VELK_LOG_I(TAG, "Stopping event loop, state: %d", (int)updater->bootloader_state);
    velk_event_loop_stop(updater->event_loop);
}

// ---- Kermit I/O ---------------------------------------------------------------------------------

static int32_t kermit_src_file_read(void* context, uint8_t* buffer, size_t length) {
    SlUpdater* updater = (SlUpdater*)context;
    // A failed image stays failed, so no later call can return 0 and make the sender emit its
    // end-of-file packet.
    if(updater->image_read_failed) return -1;
    int32_t count = updater->image->read(updater->image_context, buffer, length);
    if(count < 0) {
        // Ending the file here would have the boot loader install a truncated image: the
        // attempt ends instead, without the end-of-file packet.
        VELK_LOG_E(TAG, "Firmware file read error");
        updater->image_read_failed = true;
        sl_updater_stop(updater);
        return -1;
    }
    updater->image_position += (uint64_t)count;
    // End of file is passed on only when the byte count matches the size that open reported.
    // Otherwise the sender would turn this 0 into an end-of-file packet and the peer would take a
    // partial image as whole.
    if(count == 0 && updater->image_position != updater->image_size) {
        VELK_LOG_E(TAG, "Firmware file ended early: %lu of %lu bytes", (unsigned long)updater->image_position,
                   (unsigned long)updater->image_size);
        updater->image_read_failed = true;
        sl_updater_stop(updater);
        return -1;
    }
    if(count > 0) {
        // The + 1 avoids a division by zero for an empty image and keeps the value below 100 while
        // no more than image_size bytes are read: with 1000 bytes, position 500 gives 49 and
        // position 1000 gives 99.
        sl_updater_progress(updater, SlUpdaterProgressPhaseUploading,
                            (uint8_t)(updater->image_position * 100u / (updater->image_size + 1u)));
    }
    return count;
}

// Reports the full length each time, so the sender regards a frame as sent. A frame lost on the
// line shows only through a missing or damaged reply.
static int32_t kermit_comms_send(void* context, const uint8_t* data, size_t length) {
    SlUpdater* updater = (SlUpdater*)context;
    VELK_LOG_T(TAG, "Sending %d bytes", (int)length);
    sl_updater_tx(updater, data, length);
    return (int32_t)length;
}

// Initialised by position: the file reader must come first and the transmit function second, as
// KermitIo declares them.
static const KermitIo kermit_io = {kermit_src_file_read, kermit_comms_send};

// ---- Receive path -------------------------------------------------------------------------------

// Interrupt context: moves the received bytes into the stream buffer. A full buffer cannot be
// waited on here, so what does not fit is dropped and counted.
static void sl_updater_serial_rx_callback(VelkHalSerialHandle* handle, VelkHalSerialRxEvent event, void* context) {
    SlUpdater* updater = (SlUpdater*)context;
    // The handle must therefore be stored before reception starts and cleared only after it has
    // stopped.
    velk_check(handle == updater->serial_handle);
    if(!(event & VelkHalSerialRxEventData)) return;
    // Gathers bytes so that the stream buffer is called once per 16 bytes rather than for each
    // one; the last partial chunk is sent after the loop.
    uint8_t chunk[16];
    size_t count = 0;
    while(velk_hal_serial_rx_available(handle)) {
        chunk[count++] = velk_hal_serial_rx(handle);
        if(count == sizeof(chunk)) {
            // The zero time-out keeps the interrupt from blocking. The send returns what it
            // stored, so 10 of 16 bytes stored adds 6 to the count.
            updater->rx_dropped += (uint32_t)(count - velk_stream_buffer_send(updater->rx_buffer, chunk, count, 0));
            count = 0;
        }
    }
    if(count) updater->rx_dropped += (uint32_t)(count - velk_stream_buffer_send(updater->rx_buffer, chunk, count, 0));
}

// If `prompt` is in the received text, drops the text up to the prompt's end and reports a match;
// what follows it stays for the next prompt.
static bool sl_updater_check_rx_for(SlUpdater* updater, const char* prompt) {
    size_t at = velk_string_search_str(updater->rx_string, prompt, 0);
    // Unmatched text is kept, so a prompt split over two batches is found once its second part
    // arrives.
    if(at == VELK_STRING_FAILURE) return false;
    velk_string_right(updater->rx_string, at + strlen(prompt));
    return true;
}

// Feeds the received bytes to the Kermit sender. Once the transfer is done the rest of the text is
// kept for the verdict and the dialogue moves to the install wait at once.
static void sl_updater_kermit_feed(SlUpdater* updater) {
    // Points into rx_string, so the string must not change until the loop below has finished with
    // it.
    const uint8_t* data = (const uint8_t*)velk_string_get_cstr(updater->rx_string);
    size_t size = velk_string_size(updater->rx_string);
    size_t used = 0;
    // The check before each byte stops at the acknowledgement that completes the transfer. Boot
    // loader text right behind it is not fed to the sender.
    while(used < size && kermit_is_active(updater->kermit)) {
        // Fails on a protocol error, when the retransmissions are used up, or when the image could
        // not be read. The state stays KermitSend, so the run counts as failed.
        if(!kermit_feed_byte(updater->kermit, data[used++])) {
            VELK_LOG_E(TAG, "Kermit error");
            velk_string_reset(updater->rx_string);
            sl_updater_stop(updater);
            return;
        }
    }
    // Bytes of an unfinished frame can be dropped here because the Kermit receiver keeps its own
    // partial packet between calls.
    velk_string_right(updater->rx_string, used);
    if(!kermit_is_active(updater->kermit)) {
        VELK_LOG_I(TAG, "Kermit upload complete");
        updater->bootloader_state = Si917BootloaderStateWaitInstall;
        sl_updater_progress(updater, SlUpdaterProgressPhaseAwaitingInstall, 0);
    }
}

// One dialogue step; true when the state advanced and the rest of the text may hold the next
// prompt.
static bool sl_updater_step(SlUpdater* updater, bool first_step) {
    // Kept to tell at the end whether this step advanced the dialogue.
    Si917BootloaderState state = updater->bootloader_state;
    switch(state) {
    case Si917BootloaderStateInit:
        if(!sl_updater_check_rx_for(updater, "Enter 'U'")) return false;
        sl_updater_tx_char(updater, 'U');
        VELK_LOG_I(TAG, "Leader sent: %c", 'U');
        updater->bootloader_state = Si917BootloaderStateBoot;
        break;
    case Si917BootloaderStateBoot:
        if(!sl_updater_check_rx_for(updater, "Change UART Baud Rate\r\n")) return false;
        sl_updater_tx_char(updater, 'b');
        VELK_LOG_I(TAG, "UART Baud Rate change request sent: %c", 'b');
        updater->bootloader_state = Si917BootloaderStateChangeBaudRate;
        break;
    case Si917BootloaderStateChangeBaudRate: {
        if(!sl_updater_check_rx_for(updater, "5 115200\r\n")) return false;
        const SlUpdaterBaudeRate* rate = &sl_updater_baudrate[updater->baud_throttle];
        // The key has to go out at the old rate, since the boot loader switches only after reading
        // it.
        sl_updater_tx(updater, rate->choice, 1);
        VELK_LOG_I(TAG, "UART Baud Rate speed request sent: %s", rate->choice);
        // The port lets the key leave the line before it switches to the new rate.
        velk_hal_serial_set_baud_rate(updater->serial_handle, rate->baudrate);
        VELK_LOG_I(TAG, "Reference baud set %ld", (long)velk_hal_serial_get_baud_rate(updater->serial_handle));
        // 'U' is 0x55 in ASCII, the byte that the auto-baud mode below is named after.
        sl_updater_tx_char(updater, 'U');
        if(velk_hal_serial_set_auto_baud_rate(updater->serial_handle, VelkHalSerialAutoBaudRateMode0x55Frame,
                                              SL_UPDATER_AUTO_BAUD_TIMEOUT_MS)) {
            VELK_LOG_I(TAG, "Baud rate auto set %ld", (long)velk_hal_serial_get_baud_rate(updater->serial_handle));
        } else {
            VELK_LOG_E(TAG, "Baud rate auto set failed");
        }
        // Reached after a failed auto-baud too: the dialogue goes on, and if the confirmation does
        // not arrive the idle timer ends the run once the line falls silent.
        updater->bootloader_state = Si917BootloaderStateChangeBaudRateNewLeader;
        break;
    }
    case Si917BootloaderStateChangeBaudRateNewLeader:
        // Sends one more 'U' per received batch while the confirmation is missing. When this state
        // is entered from the previous one within the same batch, first_step is false and no extra
        // 'U' goes out, as one was just sent.
        if(first_step) {
            sl_updater_tx_char(updater, 'U');
            VELK_LOG_I(TAG, "New Leader sent: %c", 'U');
        }
        if(!sl_updater_check_rx_for(updater, "Baud Rate was updated successfully!")) return false;
        VELK_LOG_I(TAG, "BL baud rate set to %ld", (long)sl_updater_baudrate[updater->baud_throttle].baudrate);
        updater->bootloader_state = Si917BootloaderStateSetImageType;
        break;
    case Si917BootloaderStateSetImageType: {
        if(!sl_updater_check_rx_for(updater, "Enter Next Command")) return false;
        velk_delay_ms(SL_UPDATER_IMAGE_TYPE_DELAY_MS);
        char type = updater->is_stack_image ? 'B' : '4';
        sl_updater_tx_char(updater, type);
        VELK_LOG_I(TAG, "Image type set to: %c", type);
        updater->bootloader_state = Si917BootloaderStateSetImageSlot;
        break;
    }
    case Si917BootloaderStateSetImageSlot: {
        const char* prompt = updater->is_stack_image ? "Enter Wireless Image No(0-f)" : "Enter M4 Image No(1-f)";
        if(!sl_updater_check_rx_for(updater, prompt)) return false;
        // The lowest number the matching prompt offers: 0 for a wireless image, 1 for an M4 image.
        char slot = updater->is_stack_image ? '0' : '1';
        sl_updater_tx_char(updater, slot);
        VELK_LOG_I(TAG, "Image slot set to: %c", slot);
        updater->bootloader_state = Si917BootloaderStateKermitInit;
        break;
    }
    case Si917BootloaderStateKermitInit: {
        const char* prompt = updater->is_stack_image ? "Send NWP firmware(*.rps) " : "Send MCU firmware(*.rps)";
        if(!sl_updater_check_rx_for(updater, prompt)) return false;
        VELK_LOG_W(TAG, "Kermit init");
        updater->bootloader_state = Si917BootloaderStateKermitSend;
        // Needs the sender to be Idle, which the reset at the start of each run provides. The
        // result can be ignored because kermit_comms_send reports every frame as sent. Replies are
        // handled in later steps, where the Kermit receiver skips any leftover text before a mark.
        kermit_start(updater->kermit, SL_UPDATER_KERMIT_TIMEOUT_S);
        break;
    }
    case Si917BootloaderStateKermitSend:
        sl_updater_kermit_feed(updater);
        break;
    case Si917BootloaderStateWaitInstall: {
        // Both verdicts are located before the text is dropped, and the earlier one counts:
        // success at 40 and failure at 90 is a success, failure at 12 and success at 40 is a
        // failure.
        size_t ok = velk_string_search_str(updater->rx_string, "Upgradation Successful", 0);
        size_t failed = velk_string_search_str(updater->rx_string, "Upgradation Failed", 0);
        if(ok == VELK_STRING_FAILURE && failed == VELK_STRING_FAILURE) return false;
        velk_string_reset(updater->rx_string);
        if(ok != VELK_STRING_FAILURE && (failed == VELK_STRING_FAILURE || ok < failed)) {
            VELK_LOG_W(TAG, "Install success");
            updater->bootloader_state = Si917BootloaderStateInstallSuccess;
        } else {
            VELK_LOG_E(TAG, "Install failed");
            updater->bootloader_state = Si917BootloaderStateInstallFail;
        }
        sl_updater_stop(updater);
        return false;
    }
    case Si917BootloaderStateInstallSuccess:
    case Si917BootloaderStateInstallFail: sl_updater_stop(updater); return false;
    default:
        VELK_LOG_E(TAG, "Invalid state: %d", (int)state);
        sl_updater_stop(updater);
        return false;
    }
    // Another step makes sense only if the state moved on, nobody stopped the loop and text
    // remains. After an upload this lets a verdict that arrived together with the last
    // acknowledgement be read at once.
    return updater->bootloader_state != state && velk_event_loop_get_state(updater->event_loop) ==
                                                     VelkEventLoopStateRunning &&
           !velk_string_empty(updater->rx_string);
}

// Runs the dialogue over one batch of received text: a step per prompt found in it.
static void sl_updater_handle_rx(SlUpdater* updater) {
    // True only for the first step of a batch; the step that waits for the new baud rate uses it
    // to send its 'U' once per batch.
    bool first = true;
    while(sl_updater_step(updater, first)) first = false;
}

static void sl_updater_rx_buffer_callback(VelkEventLoopObject* object, void* context) {
    SlUpdater* updater = (SlUpdater*)context;
    // Any received byte restarts the watchdog, in the install wait as well, so the time-outs limit
    // silence and not the total duration.
    sl_updater_idle_timer_start(updater, updater->idle_interval_ms);

    // The interrupt adds to this counter. Without the critical section, a drop counted between the
    // read and the clearing would be lost.
    __VelkCriticalInfo critical = __velk_critical_enter();
    uint32_t dropped = updater->rx_dropped;
    updater->rx_dropped = 0;
    __velk_critical_exit(critical);
    if(dropped) VELK_LOG_W(TAG, "Receive buffer full, %lu bytes dropped", (unsigned long)dropped);

    uint8_t chunk[64];
    size_t count;
    // Empties the buffer before the dialogue runs, so that one pass sees all the text that has
    // arrived.
    while((count = velk_stream_buffer_receive(updater->rx_buffer, chunk, sizeof(chunk), 0)) > 0) {
        // Neither the prompts nor Kermit packets hold NUL bytes; one from a garbled line would
        // hide everything after it from the prompt search.
        for(size_t i = 0; i < count; i++) {
            if(chunk[i]) velk_string_push_back(updater->rx_string, (char)chunk[i]);
        }
    }
    sl_updater_handle_rx(updater);
}

// ---- Timers -------------------------------------------------------------------------------------

static void sl_update_idle_timer_callback(void* context) {
    SlUpdater* updater = (SlUpdater*)context;
    // The first expiry after the upload does not end the run but swaps the 3 s interval for the
    // install time-out, once. With a time-out of 60 s, an install may thus stay silent for about
    // 63 s.
    if(updater->bootloader_state == Si917BootloaderStateWaitInstall && !updater->install_timeout_armed) {
        updater->install_timeout_armed = true;
        sl_updater_idle_timer_start(updater, (uint32_t)updater->install_timeout_seconds * 1000u);
        VELK_LOG_I(TAG, "Setting install timeout to %d seconds", (int)updater->install_timeout_seconds);
        return;
    }
    // A reply lost on the line: the packet goes out again, and the peer answers it (again).
    if(updater->bootloader_state == Si917BootloaderStateKermitSend && kermit_is_active(updater->kermit) &&
       kermit_resend(updater->kermit)) {
        return;
    }
    VELK_LOG_W(TAG, "Watchdog expired");
    velk_event_loop_stop(updater->event_loop);
}

// Reports the share of the install time-out that has passed, not real install progress, which the
// peer does not send. The value falls back when received bytes restart the timer.
static void sl_updater_tick(void* context) {
    SlUpdater* updater = (SlUpdater*)context;
    if(updater->bootloader_state != Si917BootloaderStateWaitInstall || !updater->install_timeout_armed) return;
    uint32_t interval = updater->idle_interval_ms;
    uint32_t remaining = velk_event_loop_timer_get_remaining_time(updater->idle_timer);
    // A zero interval would divide by zero below, and a remaining time above the interval would
    // wrap the unsigned subtraction.
    if(!interval || remaining > interval) return;
    // With an interval of 60000 ms and 45000 ms remaining, this reports 25.
    sl_updater_progress(updater, SlUpdaterProgressPhaseAwaitingInstall,
                        (uint8_t)((uint64_t)(interval - remaining) * 100u / interval));
}

// ---- Life cycle ---------------------------------------------------------------------------------

SlUpdater* sl_updater_alloc(void) {
    VELK_LOG_I(TAG, "Starting");
    // serial_handle and progress_callback are not assigned here although they are tested for NULL
    // later, so this relies on velk_malloc returning zeroed memory.
    SlUpdater* updater = (SlUpdater*)velk_malloc(sizeof(SlUpdater));
    updater->event_loop = velk_event_loop_alloc();
    updater->rx_buffer = velk_stream_buffer_alloc(SL_UPDATER_RX_BUFFER_SIZE, 1);
    updater->rx_string = velk_string_alloc();
    updater->kermit = kermit_alloc(&kermit_io, updater);
    updater->bootloader_state = Si917BootloaderStateInit;
    updater->baud_throttle = 0;
    updater->install_timeout_seconds = 1;
    // Only created here; each run starts it. Being periodic, it fires again after a resend without
    // being restarted.
    updater->idle_timer = velk_event_loop_timer_alloc(updater->event_loop, sl_update_idle_timer_callback,
                                                      VelkEventLoopTimerTypePeriodic, updater);
    velk_event_loop_subscribe_stream_buffer(updater->event_loop, updater->rx_buffer, VelkEventLoopEventIn,
                                            sl_updater_rx_buffer_callback, updater);
    velk_event_loop_tick_set(updater->event_loop, SL_UPDATER_TICK_MS, sl_updater_tick, updater);
    return updater;
}

void sl_updater_free(SlUpdater* updater) {
    velk_check(updater);
    velk_check(updater->serial_handle == NULL);
    // The timer and the subscription belong to the event loop and are removed before it is freed;
    // the buffer is unsubscribed before its own release.
    velk_event_loop_timer_free(updater->idle_timer);
    velk_event_loop_unsubscribe(updater->event_loop, updater->rx_buffer);
    velk_stream_buffer_free(updater->rx_buffer);
    velk_string_free(updater->rx_string);
    velk_event_loop_free(updater->event_loop);
    kermit_free(updater->kermit);
    velk_free(updater);
    VELK_LOG_I(TAG, "Stopped");
}

// A NULL callback turns the reports off. Calls come from within a run, so the callback delays the
// dialogue for as long as it takes.
void sl_updater_set_progress_callback(SlUpdater* updater, SlUpdaterProgressCallback callback, void* context) {
    velk_check(updater);
    updater->progress_callback = callback;
    updater->progress_callback_context = context;
}

// After a run this still holds the state in which it ended, which shows how far the dialogue got,
// until the next run sets it back to Init.
Si917BootloaderState sl_updater_get_state(const SlUpdater* updater) {
    velk_check(updater);
    return updater->bootloader_state;
}

static SlUpdaterStatus sl_update_inner_run(SlUpdater* updater, Si917BootloaderMode mode, uint8_t baud_throttle) {
    updater->baud_throttle = baud_throttle;
    // Drops a packet left from an aborted upload and returns the sender to Idle, without which
    // kermit_start would fail its check on a retry.
    kermit_reset_state(updater->kermit);
    // Nothing of an earlier attempt carries over: no text, no bytes still buffered.
    velk_string_reset(updater->rx_string);
    velk_stream_buffer_reset(updater->rx_buffer);
    updater->rx_dropped = 0;
    updater->install_timeout_armed = false;
    sl_updater_idle_timer_start(updater, SL_UPDATER_IDLE_TIMEOUT_MS);
    updater->bootloader_mode = mode;
    updater->bootloader_state = Si917BootloaderStateInit;

    updater->serial_handle = velk_hal_serial_control_acquire(VelkHalSerialIdUsart2);
    velk_check(updater->serial_handle);
    // Each attempt begins at the boot rate again, since the one before may have left the port at
    // another.
    velk_hal_serial_init(updater->serial_handle, SL_UPDATER_BOOT_BAUD_RATE);
    velk_hal_serial_set_rx_callback(updater->serial_handle, sl_updater_serial_rx_callback, updater);
    velk_hal_serial_async_rx_start(updater->serial_handle, false);

    // Reception is already running here, so that prompts sent in answer to the reset are caught.
    velk_hal_power_reset_917(true);
    sl_updater_tx_char(updater, 0x00);

    // Blocks until a verdict, an error or the watchdog stops the loop.
    velk_event_loop_run(updater->event_loop);

    SlUpdaterStatus status = updater->bootloader_state == Si917BootloaderStateInstallSuccess ? SlUpdaterStatusOk
                                                                                             : SlUpdaterStatusFailure;
    velk_event_loop_timer_stop(updater->idle_timer);
    velk_hal_power_reset_917(false);
    // Reception stops before the callback is removed and the handle cleared, because the interrupt
    // callback checks its handle against serial_handle.
    velk_hal_serial_async_rx_stop(updater->serial_handle);
    velk_hal_serial_set_rx_callback(updater->serial_handle, NULL, NULL);
    velk_hal_serial_control_release(updater->serial_handle);
    updater->serial_handle = NULL;
    return status;
}

// Makes one attempt at one baud rate. The image is opened and closed here, so a retry reads it
// from the start.
SlUpdaterStatus sl_updater_run(SlUpdater* updater, const SlUpdaterImageIo* image, void* image_context,
                               bool is_stack_image, uint8_t install_timeout_seconds, uint8_t baud_throttle) {
    velk_check(updater);
    velk_check(image && image->open && image->read && image->close);
    velk_check(updater->serial_handle == NULL);
    velk_check(baud_throttle < SL_UPDATER_BAUDRATE_COUNT);

    updater->is_stack_image = is_stack_image;
    updater->install_timeout_seconds = install_timeout_seconds;
    updater->image = image;
    updater->image_context = image_context;
    updater->image_size = 0;
    updater->image_position = 0;
    updater->image_read_failed = false;
    // Fills in image_size, so it must follow the clearing above. On failure the port is left
    // untouched and close is not called.
    if(!image->open(image_context, &updater->image_size)) {
        VELK_LOG_E(TAG, "Failed to open firmware file");
        return SlUpdaterStatusFileNotFound;
    }
    SlUpdaterStatus status = sl_update_inner_run(updater, Si917BootloaderModeDefault, baud_throttle);
    if(updater->image_read_failed) status = SlUpdaterStatusFailure;
    image->close(image_context);
    return status;
}

SlUpdaterStatus sl_updater_run_with_retries(SlUpdater* updater, const SlUpdaterImageIo* image, void* image_context,
                                            bool is_stack_image, const char* name) {
    velk_check(updater && name);
    uint8_t install_timeout = is_stack_image ? SL_UPDATER_STACK_INSTALL_TIMEOUT_S : SL_UPDATER_APP_INSTALL_TIMEOUT_S;
    SlUpdaterStatus status = SlUpdaterStatusFailure;
    for(uint32_t attempt = 0; attempt < SL_UPDATER_ATTEMPTS; attempt++) {
        VELK_LOG_I(TAG_TASK, "Attempt %d/%d for %s update (baud_throttle_ratio: %d)", (int)attempt + 1,
                   (int)SL_UPDATER_ATTEMPTS, name, (int)attempt);
        // The attempt number doubles as the baud table index, so SL_UPDATER_ATTEMPTS must not
        // exceed the table's size or the range check in sl_updater_run fails.
        status = sl_updater_run(updater, image, image_context, is_stack_image, install_timeout, (uint8_t)attempt);
        if(status == SlUpdaterStatusOk) {
            VELK_LOG_I(TAG_TASK, "%s flashed", name);
            break;
        }
        // An image that cannot be opened ends the retries, as a lower baud rate would not change
        // that.
        if(status == SlUpdaterStatusFileNotFound) break;
        VELK_LOG_W(TAG_TASK, "%s update attempt %d failed", name, (int)attempt + 1);
        if(attempt + 1 == SL_UPDATER_ATTEMPTS) VELK_LOG_E(TAG_TASK, "%s update failed after all retries", name);
    }
    return status;
}
