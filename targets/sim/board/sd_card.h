// The SD card of the simulated board, modelled at command level.
//
// The card is a high-capacity SD card (CSD version 2, block addressing) over an image file. It
// goes through the card states of the SD physical layer: idle after power-up or CMD0, ready and
// identification during the start, stand-by once it has published its relative address, transfer
// when selected, sending / receiving during data phases and programming after a write. It never
// answers the MultiMediaCard start (CMD1). Every command or data call carries the virtual time it
// happens at; the model keeps no clock of its own and reports how long each step takes on the
// bus, so that the host controller model can schedule its events.
//
// Defaults of the modelled durations (SdCardConfig):
// - command latency 10 us: time from the end of a command to its response (and to the first data
//   block of a read), on top of the bits on the CMD line at the card clock;
// - bus rate: the card clock times the bus width (1 or 4 bits), plus start, CRC and end bits of
//   every block; read_bytes_per_second / write_bytes_per_second (0 = no limit) cap it below that;
// - write busy 1 ms: the card stays in the programming state that long after each write command.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// Card states (the CURRENT_STATE field of the card status; inactive has no code of its own).
enum SdCardState : uint8_t {
    SdCardStateIdle = 0,
    SdCardStateReady = 1,
    SdCardStateIdent = 2,
    SdCardStateStandby = 3,
    SdCardStateTransfer = 4,
    SdCardStateData = 5,
    SdCardStateReceive = 6,
    SdCardStateProgram = 7,
    SdCardStateDisconnect = 8,
    SdCardStateInactive = 15,
};

// Card status bits of an R1 response.
enum : uint32_t {
    SdCardStatusOutOfRange = 1u << 31,
    SdCardStatusAddressError = 1u << 30,
    SdCardStatusBlockLenError = 1u << 29,
    SdCardStatusWpViolation = 1u << 26,
    SdCardStatusCardIsLocked = 1u << 25,
    SdCardStatusComCrcError = 1u << 23,
    SdCardStatusIllegalCommand = 1u << 22,
    SdCardStatusCardEccFailed = 1u << 21,
    SdCardStatusError = 1u << 19,
    SdCardStatusReadyForData = 1u << 8,
    SdCardStatusAppCmd = 1u << 5,
};

enum SdCardResponseType : uint8_t {
    SdCardResponseNone = 0, // the card stays silent: the host sees a response time-out
    SdCardResponseR1 = 1,
    SdCardResponseR1b = 2, // R1 followed by busy on D0
    SdCardResponseR2 = 3, // 136 bits: CID or CSD
    SdCardResponseR3 = 4, // OCR, no CRC
    SdCardResponseR6 = 5, // published relative address
    SdCardResponseR7 = 6, // interface condition echo
};

struct SdCardResponse {
    SdCardResponseType type = SdCardResponseNone;
    uint32_t value[4] = {}; // short responses in value[0]; R2: value[0] = bits 127..96 ... value[3]
    uint64_t duration_ns = 0; // command and response on the CMD line, with the card's latency
};

// What a command starts on the data lines.
enum SdCardDataPhase : uint8_t {
    SdCardDataPhaseNone = 0,
    SdCardDataPhaseRead = 1, // the card sends; blocks come from sd_card_read_data
    SdCardDataPhaseWrite = 2, // the card receives; blocks go to sd_card_write_data
};

// Outcome of one data block.
enum SdCardDataResult : uint8_t {
    SdCardDataResultOk = 0,
    SdCardDataResultCrcError = 1, // the block arrived with a bad CRC (read) or was refused (write)
    SdCardDataResultNoData = 2, // nothing on the data lines: the host times out
};

enum SdCardFault : uint8_t {
    SdCardFaultNone = 0,
    SdCardFaultRead = 1, // block read commands are answered with an uncorrectable ECC error
    SdCardFaultWrite = 2, // block write commands are answered with a general error
    SdCardFaultCrc = 3, // block data is corrupted on the bus (CRC errors both ways)
};

struct SdCardConfig {
    std::string image_path; // the card image; a missing file is created blank (sparse)
    uint64_t size_bytes = 1ull << 30; // size of a newly created image
    uint32_t command_latency_ns = 10000;
    uint64_t read_bytes_per_second = 0; // 0: as fast as the bus carries
    uint64_t write_bytes_per_second = 0;
    uint32_t write_busy_ns = 1000000;
    uint32_t init_busy_rounds = 3; // ACMD41 answers "busy" this many times before "ready"
    uint8_t uhs_speed_grade = 1; // SD Status field; the card still runs in default speed
    bool absent = false; // no card in the slot
    // A MultiMediaCard (eMMC, sector addressing) instead of an SD card: it answers CMD1, takes its
    // relative address from the host, has an EXT_CSD (CMD8 in the transfer state) and switches bus
    // width, power class and high-speed timing with CMD6. 26 MHz, 52 MHz after the switch.
    bool mmc = false;
};

struct SdCardStats {
    uint64_t commands = 0;
    uint64_t blocks_read = 0;
    uint64_t blocks_written = 0;
    uint64_t read_bus_ns = 0; // data lines busy with block reads
    uint64_t write_bus_ns = 0; // data lines busy with block writes
    uint64_t busy_ns = 0; // programming after writes
    uint64_t errors = 0; // faults injected (commands refused, blocks corrupted or lost)
    uint64_t active_ns = 0; // time the card was doing anything: commands, transfers, programming
};

struct SdCard;

// Opens (or creates) the image. NULL with a message in *error when the file cannot be used.
SdCard* sd_card_alloc(const SdCardConfig& config, std::string* error);
void sd_card_free(SdCard* card);

// ---- Slot and bus ------------------------------------------------------------------------------

bool sd_card_present(const SdCard* card, uint64_t now_ns);
// Power of the slot: a card without power answers nothing; power-up puts it in the idle state.
void sd_card_set_power(SdCard* card, bool on);
// Card clock as the host drives it. Faster than the card's mode allows (25 MHz in default speed)
// makes every data block fail its CRC.
void sd_card_set_clock(SdCard* card, uint32_t hz);
// Bus width the host samples with (1 or 4). Data only gets through when the card uses the same.
void sd_card_set_host_bus_width(SdCard* card, uint8_t bits);

// ---- Commands ----------------------------------------------------------------------------------

// Sends command `index` (0-63) with `argument`. The card tracks CMD55 itself: the command after
// an accepted CMD55 is taken as an application command. Returns the data phase it started.
SdCardDataPhase sd_card_command(SdCard* card, uint8_t index, uint32_t argument, uint64_t now_ns,
                                SdCardResponse* response);
// SEND_STATUS (CMD13) on the short path a host's status polls take: in the data transfer mode,
// addressed to the card, with no application command pending, it gives the R1 status and the
// command's duration exactly as sd_card_command would. False (and nothing done) in any other case,
// for which the caller sends the command through sd_card_command.
bool sd_card_poll_status(SdCard* card, uint32_t argument, uint64_t now_ns, uint32_t* status,
                         uint64_t* duration_ns);

// ---- Data --------------------------------------------------------------------------------------

// Next block of the current read phase into `data` (`size` bytes: 512 for memory blocks, 64 for the
// SD Status, 8 for the SCR). `at_ns` is when the block starts on the bus; *duration_ns is its time
// on the data lines. After the last block of a single-block read or a register read the card is
// back in the transfer state.
SdCardDataResult sd_card_read_data(SdCard* card, uint8_t* data, size_t size, uint64_t at_ns,
                                   uint64_t* duration_ns);
// Next block of the current write phase. The block is stored when the card accepts it.
SdCardDataResult sd_card_write_data(SdCard* card, const uint8_t* data, size_t size,
                                    uint64_t at_ns, uint64_t* duration_ns);
// Delay from a read command's response to its first data block.
uint64_t sd_card_access_time_ns(const SdCard* card);
// Time to move `bytes` on the data lines in blocks of `block_size`, at the current clock and width.
uint64_t sd_card_bus_time_ns(const SdCard* card, size_t bytes, size_t block_size, bool write);

// ---- Faults ------------------------------------------------------------------------------------

// Injects `fault` for block commands whose blocks touch [first_block, first_block + count).
void sd_card_set_fault(SdCard* card, SdCardFault fault, uint64_t first_block = 0,
                       uint64_t count = UINT64_MAX);
// The card leaves the slot at this virtual time (UINT64_MAX: never).
void sd_card_set_removal_time(SdCard* card, uint64_t at_ns);
// Applies one option of the simulator's --sd-fault: read, write, crc, remove-at=SECONDS, absent.
bool sd_card_apply_fault_option(SdCard* card, const char* option, std::string* error);

// ---- Inspection --------------------------------------------------------------------------------

SdCardState sd_card_state(const SdCard* card, uint64_t now_ns);
uint64_t sd_card_block_count(const SdCard* card);
uint16_t sd_card_rca(const SdCard* card);
uint8_t sd_card_bus_width(const SdCard* card); // as set by ACMD6
uint32_t sd_card_clock(const SdCard* card);
const SdCardStats& sd_card_stats(const SdCard* card);
// The figures for the simulator's report, as a JSON object: blocks read and written, commands,
// command latency (us), measured read and write rates on the bus (bytes per second, 0 before any
// transfer), seconds spent programming, injected errors.
std::string sd_card_report_json(const SdCard* card);
const SdCardConfig& sd_card_config(const SdCard* card);
// The registers as the card sends them (CID and CSD with their CRC7 and end bit).
void sd_card_cid(const SdCard* card, uint8_t out[16]);
void sd_card_csd(const SdCard* card, uint8_t out[16]);
void sd_card_scr(const SdCard* card, uint8_t out[8]);
void sd_card_sd_status(const SdCard* card, uint8_t out[64]);
void sd_card_ext_csd(const SdCard* card, uint8_t out[512]); // MMC
// The CRC7 of commands and registers (polynomial x^7 + x^3 + 1).
uint8_t sd_card_crc7(const uint8_t* data, size_t size);
