// The SD card model: card states, registers, block data over the image file, faults.
#include "sd_card.h"
#include <core/byte_order.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kBlockSize = 512;
constexpr uint64_t kCapacityUnit = 512 * 1024; // CSD version 2: (C_SIZE + 1) x 512 KiB
constexpr uint32_t kIdentClockMaxHz = 400000; // identification mode
constexpr uint32_t kDefaultSpeedMaxHz = 25000000; // default speed (the card never leaves it)
constexpr uint32_t kMmcLegacyMaxHz = 26000000;
constexpr uint32_t kMmcHighSpeedMaxHz = 52000000;
constexpr uint32_t kMmcOcrReady = 0xC0FF8080; // power-up done, sector mode, 2.7-3.6 V and 1.7-1.95 V
constexpr uint64_t kMmcSwitchBusyNs = 100000;
constexpr uint32_t kMmcSwitchError = 1u << 7;
constexpr uint32_t kOcrVoltageWindow = 0x00FF8000; // 2.7-3.6 V
constexpr uint32_t kOcrBusy = 1u << 31; // set: power-up done
constexpr uint32_t kOcrCcs = 1u << 30;
constexpr uint32_t kAcmd41Hcs = 1u << 30;
constexpr uint16_t kCardRca = 0xB368;
constexpr uint32_t kResponseTimeoutClocks = 64;
constexpr uint32_t kCommandBits = 48;

} // namespace

uint8_t sd_card_crc7(const uint8_t* data, size_t size) {
    uint8_t crc = 0;
    for(size_t i = 0; i < size; i++) {
        uint8_t byte = data[i];
        for(int b = 7; b >= 0; b--) {
            uint8_t in = ((byte >> b) & 1) ^ ((crc >> 6) & 1);
            crc = (uint8_t)((crc << 1) & 0x7F);
            if(in) crc ^= 0x09;
        }
    }
    return crc;
}

namespace {

// Writes `value` into bits hi..lo of a register sent most significant byte first.
void put_bits(uint8_t* reg, size_t reg_bytes, unsigned hi, unsigned lo, uint64_t value) {
    for(unsigned bit = lo; bit <= hi; bit++) {
        size_t byte = reg_bytes - 1 - bit / 8;
        uint8_t mask = (uint8_t)(1u << (bit % 8));
        if((value >> (bit - lo)) & 1)
            reg[byte] |= mask;
        else
            reg[byte] &= (uint8_t)~mask;
    }
}

uint64_t ns_for_clocks(uint64_t clocks, uint32_t hz) {
    if(hz == 0) return 0;
    return (clocks * 1000000000ull + hz - 1) / hz;
}

} // namespace

struct SdCard {
    SdCardConfig config;
    uint64_t active_until = 0; // end of the latest activity counted in stats.active_ns
    int fd = -1;
    uint8_t* map = nullptr; // the image mapped into memory (nullptr: pread and pwrite instead)
    size_t map_size = 0;
    // Per 4 KiB page of the mapping: it may hold data (set for the image's data extents at open and
    // for every page written since). A page not set is a hole that reads as zeros. The simulator
    // owns the image while it runs: nothing else writes to it.
    std::vector<uint64_t> page_data;
    uint64_t block_count = 0;

    bool powered = false;
    uint32_t clock_hz = 0;
    // Command durations at clock_hz (no response, short response, long response), worked out when
    // the clock changes: a division per command would cost more than the rest of a status poll.
    uint64_t command_ns[3] = {1000, 1000, 1000};
    // Bus time of one 512-byte block (read, write) at the current clock and bus width.
    uint64_t bus_block_ns[2] = {};
    uint8_t host_width = 1;

    SdCardState state = SdCardStateIdle;
    bool app_cmd = false;
    bool if_cond_ok = false; // CMD8 accepted since the last reset
    uint32_t acmd41_rounds = 0;
    uint16_t rca = 0;
    uint8_t width = 1;
    uint32_t block_len = 512;
    uint32_t pending_status = 0; // error bits reported in the next R1, then cleared
    uint64_t busy_until = 0;

    // Current data phase.
    enum class Data { None, Block, SdStatus, Scr, ExtCsd } data = Data::None;
    bool data_multi = false;
    uint64_t data_block = 0; // next block of a block transfer

    uint8_t cid[16] = {};
    uint8_t csd[16] = {};
    uint8_t ext_csd[512] = {};

    SdCardFault fault = SdCardFaultNone;
    uint64_t fault_first = 0;
    uint64_t fault_count = 0;
    uint64_t removal_at = UINT64_MAX;

    SdCardStats stats;
};

namespace {

void build_registers(SdCard* card) {
    uint8_t* cid = card->cid;
    put_bits(cid, 16, 127, 120, 0x4D); // MID
    put_bits(cid, 16, 119, 104, ('M' << 8) | 'V'); // OID
    const char* pnm = "SIMSD";
    for(int i = 0; i < 5; i++) put_bits(cid, 16, 103 - i * 8, 96 - i * 8, (uint8_t)pnm[i]);
    put_bits(cid, 16, 63, 56, 0x21); // PRV 2.1
    put_bits(cid, 16, 55, 24, 0x5EED0123); // PSN
    put_bits(cid, 16, 19, 12, 24); // MDT year 2024
    put_bits(cid, 16, 11, 8, 6); // MDT month June
    cid[15] = (uint8_t)((sd_card_crc7(cid, 15) << 1) | 1);

    uint8_t* csd = card->csd;
    if(card->config.mmc) {
        put_bits(csd, 16, 127, 126, 3); // CSD version in EXT_CSD
        put_bits(csd, 16, 125, 122, 4); // SPEC_VERS 4 and later
        put_bits(csd, 16, 119, 112, 0x27); // TAAC
        put_bits(csd, 16, 103, 96, 0x32); // TRAN_SPEED 26 MHz
        put_bits(csd, 16, 95, 84, 0x0F5); // CCC
        put_bits(csd, 16, 83, 80, 9); // READ_BL_LEN 512
        put_bits(csd, 16, 73, 62, 0xFFF); // C_SIZE: beyond 2 GB, see SEC_COUNT
        put_bits(csd, 16, 49, 47, 7); // C_SIZE_MULT
        put_bits(csd, 16, 25, 22, 9); // WRITE_BL_LEN 512
        csd[15] = (uint8_t)((sd_card_crc7(csd, 15) << 1) | 1);
        uint8_t* ext = card->ext_csd;
        uint32_t sectors = (uint32_t)card->block_count;
        for(int i = 0; i < 4; i++) ext[212 + i] = (uint8_t)(sectors >> (8 * i)); // SEC_COUNT
        ext[192] = 8; // EXT_CSD_REV
        ext[196] = 0x03; // DEVICE_TYPE: 26 MHz and 52 MHz high speed, no DDR
        ext[200] = 0x21; // PWR_CL_52_195: class 1 at 4 bits, 2 at 8 bits
        ext[201] = 0x00; // PWR_CL_26_195
        return;
    }
    put_bits(csd, 16, 127, 126, 1); // CSD version 2
    put_bits(csd, 16, 119, 112, 0x0E); // TAAC 1 ms
    put_bits(csd, 16, 111, 104, 0x00); // NSAC
    put_bits(csd, 16, 103, 96, 0x32); // TRAN_SPEED 25 MHz
    put_bits(csd, 16, 95, 84, 0x1B5); // CCC: classes 0, 2, 4, 5, 7, 8 (no switch function)
    put_bits(csd, 16, 83, 80, 9); // READ_BL_LEN 512
    put_bits(csd, 16, 69, 48, card->block_count / 1024 - 1); // C_SIZE
    put_bits(csd, 16, 46, 46, 1); // ERASE_BLK_EN
    put_bits(csd, 16, 45, 39, 0x7F); // SECTOR_SIZE
    put_bits(csd, 16, 28, 26, 2); // R2W_FACTOR
    put_bits(csd, 16, 25, 22, 9); // WRITE_BL_LEN 512
    csd[15] = (uint8_t)((sd_card_crc7(csd, 15) << 1) | 1);
}

bool removed(const SdCard* card, uint64_t now_ns) {
    return card->config.absent || now_ns >= card->removal_at;
}

void settle(SdCard* card, uint64_t now_ns) {
    if(card->state == SdCardStateProgram && now_ns >= card->busy_until) card->state = SdCardStateTransfer;
}

void reset_to_idle(SdCard* card) {
    card->state = SdCardStateIdle;
    card->app_cmd = false;
    card->if_cond_ok = false;
    card->acmd41_rounds = 0;
    card->rca = 0;
    card->width = 1;
    card->block_len = 512;
    card->pending_status = 0;
    card->data = SdCard::Data::None;
    card->ext_csd[183] = 0;
    card->ext_csd[185] = 0;
    card->ext_csd[187] = 0;
}

bool in_fault_range(const SdCard* card, uint64_t block) {
    return block >= card->fault_first && block - card->fault_first < card->fault_count;
}

bool bus_garbled(const SdCard* card) {
    uint32_t max_hz = kDefaultSpeedMaxHz;
    if(card->config.mmc) max_hz = card->ext_csd[185] ? kMmcHighSpeedMaxHz : kMmcLegacyMaxHz;
    return card->clock_hz > max_hz || card->host_width != card->width;
}

// CMD6 of a MultiMediaCard: write one EXT_CSD byte (access mode 3).
void mmc_switch(SdCard* card, uint32_t argument, uint64_t now_ns) {
    uint32_t access = (argument >> 24) & 3, index = (argument >> 16) & 0xFF, value = (argument >> 8) & 0xFF;
    bool ok = access == 3;
    if(ok && index == 183) { // BUS_WIDTH (no DDR)
        ok = value <= 2;
        if(ok) card->width = value == 0 ? 1 : value == 1 ? 4 : 8;
    } else if(ok && index == 185) { // HS_TIMING
        ok = value <= 1;
    } else if(ok && index == 187) { // POWER_CLASS
        ok = value <= 15;
    } else {
        ok = false;
    }
    if(ok)
        card->ext_csd[index] = (uint8_t)value;
    else
        card->pending_status |= kMmcSwitchError;
    card->state = SdCardStateProgram;
    card->busy_until = now_ns + kMmcSwitchBusyNs;
}

// Card status of an R1 response: the state the command found, plus the latched error bits.
uint32_t card_status(SdCard* card, SdCardState found, uint32_t extra) {
    uint32_t status = card->pending_status | extra;
    card->pending_status = 0;
    status |= (uint32_t)(found & 0xF) << 9;
    if(found == SdCardStateTransfer) status |= SdCardStatusReadyForData;
    if(card->app_cmd) status |= SdCardStatusAppCmd;
    return status;
}

void respond_r1(SdCard* card, SdCardResponse* response, SdCardState found, uint32_t extra,
                bool busy = false) {
    response->type = busy ? SdCardResponseR1b : SdCardResponseR1;
    response->value[0] = card_status(card, found, extra);
}

void respond_r2(SdCardResponse* response, const uint8_t reg[16]) {
    response->type = SdCardResponseR2;
    for(int i = 0; i < 4; i++) response->value[i] = be_get32(reg + i * 4);
    response->value[3] &= ~1u; // the end bit is not part of the stored response
}

// An illegal command: no response; the error is reported with the next R1.
void illegal(SdCard* card, SdCardResponse* response) {
    card->pending_status |= SdCardStatusIllegalCommand;
    response->type = SdCardResponseNone;
}

SdCardDataPhase start_read(SdCard* card, SdCard::Data what, uint64_t block, bool multi) {
    card->data = what;
    card->data_block = block;
    card->data_multi = multi;
    card->state = SdCardStateData;
    return SdCardDataPhaseRead;
}

// ---- Commands ----------------------------------------------------------------------------------
//
// Each command is one row: its index, the states in which the card accepts it, what it answers
// when it does, and a handler. A command sent in a state outside its row's states is illegal; the
// handler only runs in the states the row allows and makes the command's own checks.

struct Command;

struct CommandCall {
    const Command* command;
    uint32_t argument;
    uint64_t now_ns;
    SdCardState found; // the state the command found the card in
    bool addressed; // the argument's upper half is the card's relative address
    bool ident_mode; // identification mode: idle, ready or identification state
};

using CommandHandler = SdCardDataPhase (*)(SdCard* card, const CommandCall& call, SdCardResponse* response);

struct Command {
    uint8_t index;
    uint16_t states; // bit n: accepted in state n
    SdCardResponseType response; // the answer when accepted (R1 or R1b for the status answers)
    CommandHandler handler;
};

constexpr uint16_t state_bit(SdCardState state) {
    return (uint16_t)(1u << state);
}

constexpr uint16_t kIdle = state_bit(SdCardStateIdle);
constexpr uint16_t kReady = state_bit(SdCardStateReady);
constexpr uint16_t kIdent = state_bit(SdCardStateIdent);
constexpr uint16_t kStandby = state_bit(SdCardStateStandby);
constexpr uint16_t kTransfer = state_bit(SdCardStateTransfer);
constexpr uint16_t kData = state_bit(SdCardStateData);
constexpr uint16_t kReceive = state_bit(SdCardStateReceive);
constexpr uint16_t kAnyState = 0xFFFF;
constexpr uint16_t kNoState = 0; // the command is always illegal
constexpr uint16_t kDataTransferMode = kAnyState & ~(kIdle | kReady | kIdent);

// The status answer of the call's command (R1 or R1b as its row says).
SdCardDataPhase respond_status(SdCard* card, const CommandCall& call, SdCardResponse* response,
                               uint32_t extra = 0) {
    response->type = call.command->response;
    response->value[0] = card_status(card, call.found, extra);
    return SdCardDataPhaseNone;
}

// The status answer, then the register `what` on the data lines.
SdCardDataPhase respond_register(SdCard* card, const CommandCall& call, SdCardResponse* response,
                                 SdCard::Data what) {
    respond_status(card, call, response);
    return start_read(card, what, 0, false);
}

SdCardDataPhase cmd_illegal(SdCard* card, const CommandCall&, SdCardResponse* response) {
    illegal(card, response);
    return SdCardDataPhaseNone;
}

// ---- SD commands ----

SdCardDataPhase cmd_go_idle(SdCard* card, const CommandCall&, SdCardResponse*) {
    reset_to_idle(card);
    return SdCardDataPhaseNone;
}

SdCardDataPhase cmd_all_send_cid(SdCard* card, const CommandCall&, SdCardResponse* response) {
    card->state = SdCardStateIdent;
    respond_r2(response, card->cid);
    return SdCardDataPhaseNone;
}

SdCardDataPhase cmd_send_relative_addr(SdCard* card, const CommandCall& call, SdCardResponse* response) {
    card->rca = kCardRca;
    card->state = SdCardStateStandby;
    response->type = SdCardResponseR6;
    uint32_t status = card_status(card, call.found, 0);
    response->value[0] = ((uint32_t)card->rca << 16) | ((status >> 8) & 0xC000) | ((status >> 6) & 0x2000) |
                         (status & 0x1FFF);
    return SdCardDataPhaseNone;
}

// Selects the addressed card; any other address deselects it without an answer.
SdCardDataPhase cmd_select_card(SdCard* card, const CommandCall& call, SdCardResponse* response) {
    if(call.addressed && card->rca != 0) {
        if(call.found != SdCardStateStandby) return cmd_illegal(card, call, response);
        card->state = SdCardStateTransfer;
        return respond_status(card, call, response);
    }
    if(call.found == SdCardStateTransfer || call.found == SdCardStateProgram)
        card->state = call.found == SdCardStateProgram ? SdCardStateDisconnect : SdCardStateStandby;
    return SdCardDataPhaseNone;
}

SdCardDataPhase cmd_send_if_cond(SdCard* card, const CommandCall& call, SdCardResponse* response) {
    if(((call.argument >> 8) & 0xF) != 1) return cmd_illegal(card, call, response);
    card->if_cond_ok = true;
    response->type = SdCardResponseR7;
    response->value[0] = call.argument & 0xFFF;
    return SdCardDataPhaseNone;
}

SdCardDataPhase cmd_send_csd(SdCard* card, const CommandCall& call, SdCardResponse* response) {
    if(call.addressed) respond_r2(response, card->csd);
    return SdCardDataPhaseNone;
}

SdCardDataPhase cmd_send_cid(SdCard* card, const CommandCall& call, SdCardResponse* response) {
    if(call.addressed) respond_r2(response, card->cid);
    return SdCardDataPhaseNone;
}

SdCardDataPhase cmd_stop_transmission(SdCard* card, const CommandCall& call, SdCardResponse* response) {
    card->data = SdCard::Data::None;
    if(call.found == SdCardStateData) {
        card->state = SdCardStateTransfer;
    } else {
        card->state = SdCardStateProgram;
        card->busy_until = call.now_ns + card->config.write_busy_ns;
        card->stats.busy_ns += card->config.write_busy_ns;
    }
    return respond_status(card, call, response);
}

SdCardDataPhase cmd_send_status(SdCard* card, const CommandCall& call, SdCardResponse* response) {
    if(call.addressed) respond_status(card, call, response);
    return SdCardDataPhaseNone;
}

SdCardDataPhase cmd_set_blocklen(SdCard* card, const CommandCall& call, SdCardResponse* response) {
    if(call.argument == 0 || call.argument > 512)
        return respond_status(card, call, response, SdCardStatusBlockLenError);
    card->block_len = call.argument;
    return respond_status(card, call, response);
}

// READ_SINGLE_BLOCK, READ_MULTIPLE_BLOCK, WRITE_BLOCK and WRITE_MULTIPLE_BLOCK.
SdCardDataPhase cmd_block_transfer(SdCard* card, const CommandCall& call, SdCardResponse* response) {
    uint8_t index = call.command->index;
    bool write = index >= 24;
    if(call.argument >= card->block_count) return respond_status(card, call, response, SdCardStatusOutOfRange);
    bool faulty = in_fault_range(card, call.argument);
    if(faulty && !write && card->fault == SdCardFaultRead) {
        card->stats.errors++;
        return respond_status(card, call, response, SdCardStatusCardEccFailed);
    }
    if(faulty && write && card->fault == SdCardFaultWrite) {
        card->stats.errors++;
        return respond_status(card, call, response, SdCardStatusError);
    }
    respond_status(card, call, response);
    bool multi = index == 18 || index == 25;
    if(!write) return start_read(card, SdCard::Data::Block, call.argument, multi);
    card->data = SdCard::Data::Block;
    card->data_block = call.argument;
    card->data_multi = multi;
    card->state = SdCardStateReceive;
    return SdCardDataPhaseWrite;
}

// The next command is an application command. Outside the identification mode only the addressed
// card answers.
SdCardDataPhase cmd_app_cmd(SdCard* card, const CommandCall& call, SdCardResponse* response) {
    if(call.ident_mode || call.addressed) {
        card->app_cmd = true;
        respond_status(card, call, response);
    }
    return SdCardDataPhaseNone;
}

constexpr Command kSdCommands[] = {
    {0, kAnyState, SdCardResponseNone, cmd_go_idle},
    {2, kReady, SdCardResponseR2, cmd_all_send_cid},
    {3, kIdent | kStandby, SdCardResponseR6, cmd_send_relative_addr},
    {7, kAnyState, SdCardResponseR1b, cmd_select_card},
    {8, kIdle, SdCardResponseR7, cmd_send_if_cond},
    {9, kStandby, SdCardResponseR2, cmd_send_csd},
    {10, kStandby, SdCardResponseR2, cmd_send_cid},
    {12, kData | kReceive, SdCardResponseR1b, cmd_stop_transmission},
    {13, kDataTransferMode, SdCardResponseR1, cmd_send_status},
    {16, kTransfer, SdCardResponseR1, cmd_set_blocklen},
    {17, kTransfer, SdCardResponseR1, cmd_block_transfer},
    {18, kTransfer, SdCardResponseR1, cmd_block_transfer},
    {24, kTransfer, SdCardResponseR1, cmd_block_transfer},
    {25, kTransfer, SdCardResponseR1, cmd_block_transfer},
    {55, kAnyState, SdCardResponseR1, cmd_app_cmd},
};

// ---- Application commands (after an accepted APP_CMD) ----

SdCardDataPhase acmd_set_bus_width(SdCard* card, const CommandCall& call, SdCardResponse* response) {
    uint32_t width = call.argument & 3;
    if(width != 0 && width != 2) return respond_status(card, call, response, SdCardStatusError);
    card->width = width == 2 ? 4 : 1;
    return respond_status(card, call, response);
}

SdCardDataPhase acmd_sd_status(SdCard* card, const CommandCall& call, SdCardResponse* response) {
    return respond_register(card, call, response, SdCard::Data::SdStatus);
}

SdCardDataPhase acmd_sd_send_op_cond(SdCard* card, const CommandCall& call, SdCardResponse* response) {
    uint32_t ocr = kOcrVoltageWindow;
    uint32_t window = call.argument & 0x00FFFFFF;
    response->type = SdCardResponseR3;
    if(window == 0) { // inquiry: report the OCR, start nothing
        response->value[0] = ocr;
        return SdCardDataPhaseNone;
    }
    if((window & kOcrVoltageWindow) == 0) {
        card->state = SdCardStateInactive;
        response->type = SdCardResponseNone;
        return SdCardDataPhaseNone;
    }
    card->acmd41_rounds++;
    // A high-capacity card only finishes for a host that announced itself with CMD8 and HCS.
    bool done = card->acmd41_rounds > card->config.init_busy_rounds && card->if_cond_ok &&
                (call.argument & kAcmd41Hcs);
    if(done) {
        ocr |= kOcrBusy | kOcrCcs;
        card->state = SdCardStateReady;
    }
    response->value[0] = ocr;
    return SdCardDataPhaseNone;
}

SdCardDataPhase acmd_send_scr(SdCard* card, const CommandCall& call, SdCardResponse* response) {
    return respond_register(card, call, response, SdCard::Data::Scr);
}

constexpr Command kAppCommands[] = {
    {6, kTransfer, SdCardResponseR1, acmd_set_bus_width},
    {13, kTransfer, SdCardResponseR1, acmd_sd_status},
    {41, kIdle, SdCardResponseR3, acmd_sd_send_op_cond},
    {51, kTransfer, SdCardResponseR1, acmd_send_scr},
};

// ---- MultiMediaCard commands (in place of the SD commands of the same index) ----

SdCardDataPhase mmc_send_op_cond(SdCard* card, const CommandCall& call, SdCardResponse* response) {
    response->type = SdCardResponseR3;
    response->value[0] = kMmcOcrReady & ~kOcrBusy;
    if(((call.argument & 0x00FFFFFF) & kOcrVoltageWindow) == 0) return SdCardDataPhaseNone;
    if(++card->acmd41_rounds > card->config.init_busy_rounds) {
        response->value[0] = kMmcOcrReady;
        card->state = SdCardStateReady;
    }
    return SdCardDataPhaseNone;
}

// The host assigns the relative address; 0 is reserved.
SdCardDataPhase mmc_set_relative_addr(SdCard* card, const CommandCall& call, SdCardResponse* response) {
    if((call.argument >> 16) == 0) return cmd_illegal(card, call, response);
    card->rca = (uint16_t)(call.argument >> 16);
    card->state = SdCardStateStandby;
    return respond_status(card, call, response);
}

SdCardDataPhase mmc_cmd_switch(SdCard* card, const CommandCall& call, SdCardResponse* response) {
    respond_status(card, call, response);
    mmc_switch(card, call.argument, call.now_ns);
    return SdCardDataPhaseNone;
}

SdCardDataPhase mmc_send_ext_csd(SdCard* card, const CommandCall& call, SdCardResponse* response) {
    return respond_register(card, call, response, SdCard::Data::ExtCsd);
}

constexpr Command kMmcCommands[] = {
    {1, kIdle, SdCardResponseR3, mmc_send_op_cond},
    {3, kIdent, SdCardResponseR1, mmc_set_relative_addr},
    {6, kTransfer, SdCardResponseR1b, mmc_cmd_switch},
    {8, kTransfer, SdCardResponseR1, mmc_send_ext_csd},
    {55, kNoState, SdCardResponseNone, cmd_illegal}, // no application commands
};

template <size_t N>
const Command* find_command(const Command (&table)[N], uint8_t index) {
    for(const Command& command : table)
        if(command.index == index) return &command;
    return nullptr;
}

// The row that serves `index`: a MultiMediaCard's own commands first, then the application
// commands when one is pending (*app_row set), then the SD commands. Null: no such command.
const Command* lookup_command(const SdCard* card, uint8_t index, bool app, bool* app_row) {
    *app_row = false;
    const Command* command = card->config.mmc ? find_command(kMmcCommands, index) : nullptr;
    if(command) return command;
    if(app) command = find_command(kAppCommands, index);
    if(command) {
        *app_row = true;
        return command;
    }
    return find_command(kSdCommands, index);
}
} // namespace

namespace {

// Blocks move by memcpy through a shared mapping of the image: a system call per block would cost
// more than the rest of the simulated transfer. The image is usually sparse, and a block written
// into a hole needs host disk space: when there is none the kernel raises SIGBUS, which ends the
// simulator with a clear message instead of a bare crash.
struct MappedImage {
    uint8_t* start;
    size_t size;
    char message[320]; // made when the image is mapped: the handler may not format text
};
MappedImage g_mapped[4];

void on_sigbus(int, siginfo_t* info, void*) {
    auto* at = static_cast<uint8_t*>(info->si_addr);
    for(const MappedImage& m : g_mapped) {
        if(m.start && at >= m.start && at < m.start + m.size) {
            ssize_t ignored = write(2, m.message, strlen(m.message));
            (void)ignored;
            _exit(5);
        }
    }
    signal(SIGBUS, SIG_DFL);
    raise(SIGBUS);
}

constexpr size_t kPage = 4096;

void mark_data(SdCard* card, size_t first_page, size_t end_page) {
    for(size_t p = first_page; p < end_page && p / 64 < card->page_data.size(); p++)
        card->page_data[p / 64] |= uint64_t(1) << (p % 64);
}

bool page_has_data(const SdCard* card, size_t page) {
    return (card->page_data[page / 64] >> (page % 64)) & 1;
}

// Finds the image's data extents, so that zeros written into a hole need not touch it (on tmpfs
// even reading a hole through the mapping allocates a page). Where the host cannot tell holes
// from data, every page counts as data.
void note_data_extents(SdCard* card) {
    size_t pages = (card->map_size + kPage - 1) / kPage;
    card->page_data.assign((pages + 63) / 64, 0);
    off_t end = (off_t)card->map_size, at = 0;
    while(at < end) {
        off_t data = lseek(card->fd, at, SEEK_DATA);
        if(data < 0) {
            if(errno == ENXIO) return; // no data after `at`
            mark_data(card, 0, pages);
            return;
        }
        off_t hole = lseek(card->fd, data, SEEK_HOLE);
        if(hole < 0) hole = end;
        mark_data(card, (size_t)data / kPage, ((size_t)hole + kPage - 1) / kPage);
        at = hole;
    }
}

void map_image(SdCard* card, uint64_t size) {
    MappedImage* slot = nullptr;
    for(MappedImage& m : g_mapped)
        if(!m.start) slot = &m;
    if(!slot || size > SIZE_MAX) return;
    void* map = mmap(nullptr, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, card->fd, 0);
    if(map == MAP_FAILED) return;
    static bool installed = false;
    if(!installed) {
        struct sigaction sa {};
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGBUS, &sa, nullptr);
        installed = true;
    }
    card->map = static_cast<uint8_t*>(map);
    card->map_size = (size_t)size;
    *slot = MappedImage{card->map, card->map_size, {}};
    snprintf(slot->message, sizeof(slot->message),
             "morvane-sim: cannot write the SD card image %s: no space left on the host disk\n",
             card->config.image_path.c_str());
    note_data_extents(card);
}

void unmap_image(SdCard* card) {
    for(MappedImage& m : g_mapped)
        if(m.start == card->map) m = MappedImage{};
    munmap(card->map, card->map_size);
    card->map = nullptr;
}

} // namespace

static uint64_t bus_time_ns(const SdCard* card, size_t bytes, size_t block_size, bool write);

// The single-block bus times at the current clock and bus width.
static void refresh_block_times(SdCard* card) {
    card->bus_block_ns[0] = bus_time_ns(card, kBlockSize, kBlockSize, false);
    card->bus_block_ns[1] = bus_time_ns(card, kBlockSize, kBlockSize, true);
}

SdCard* sd_card_alloc(const SdCardConfig& config, std::string* error) {
    SdCard* card = new SdCard();
    card->config = config;
    refresh_block_times(card);
    if(!config.absent) {
        int fd = open(config.image_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        struct stat st {};
        if(fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if(error) *error = "cannot open SD card image " + config.image_path + ": " + strerror(errno);
            if(fd >= 0) close(fd);
            delete card;
            return nullptr;
        }
        uint64_t size = (uint64_t)st.st_size;
        if(size == 0) {
            size = config.size_bytes / kCapacityUnit * kCapacityUnit;
            if(size == 0 || ftruncate(fd, (off_t)size) != 0) {
                if(error) *error = "cannot create SD card image " + config.image_path;
                close(fd);
                delete card;
                return nullptr;
            }
        }
        if(size < kCapacityUnit) {
            if(error) *error = "SD card image " + config.image_path + " is smaller than 512 KiB";
            close(fd);
            delete card;
            return nullptr;
        }
        card->fd = fd;
        card->block_count = size / kCapacityUnit * (kCapacityUnit / kBlockSize);
        map_image(card, size);
    }
    if(card->block_count) build_registers(card);
    return card;
}

void sd_card_free(SdCard* card) {
    if(!card) return;
    if(card->map) unmap_image(card);
    if(card->fd >= 0) close(card->fd);
    delete card;
}

bool sd_card_present(const SdCard* card, uint64_t now_ns) {
    return !removed(card, now_ns);
}

void sd_card_set_power(SdCard* card, bool on) {
    if(on && !card->powered) reset_to_idle(card);
    card->powered = on;
}

void sd_card_set_clock(SdCard* card, uint32_t hz) {
    if(hz == card->clock_hz) return;
    card->clock_hz = hz;
    const uint64_t clocks[3] = {kCommandBits + kResponseTimeoutClocks, kCommandBits + 48 + 2,
                                kCommandBits + 136 + 2};
    for(int i = 0; i < 3; i++) card->command_ns[i] = hz ? ns_for_clocks(clocks[i], hz) : 1000;
    refresh_block_times(card);
}

// Counts [start, end) into the card's active time, without counting overlaps twice (a status
// poll while the card programs, a command while a transfer runs).
static void note_active(SdCard* card, uint64_t start, uint64_t end) {
    if(end <= card->active_until) return;
    card->stats.active_ns += end - std::max(start, card->active_until);
    card->active_until = end;
}

void sd_card_set_host_bus_width(SdCard* card, uint8_t bits) {
    card->host_width = bits;
    refresh_block_times(card);
}

// The command's duration on the bus (and the card's answer time), counted as activity.
static void finish_command(SdCard* card, SdCardResponse* response, uint64_t now_ns) {
    response->duration_ns = card->command_ns[response->type == SdCardResponseNone ? 0
                                             : response->type == SdCardResponseR2  ? 2
                                                                                   : 1];
    if(response->type != SdCardResponseNone) response->duration_ns += card->config.command_latency_ns;
    note_active(card, now_ns, now_ns + response->duration_ns);
    if(card->state == SdCardStateProgram) note_active(card, now_ns, card->busy_until);
}

bool sd_card_poll_status(SdCard* card, uint32_t argument, uint64_t now_ns, uint32_t* status,
                         uint64_t* duration_ns) {
    // Status polls are by far the most frequent command (a host waits out every write's
    // programming time with them): they need none of sd_card_command's checks.
    if(card->app_cmd || !card->powered || !card->clock_hz || (argument >> 16) != card->rca) return false;
    settle(card, now_ns);
    if(card->state < SdCardStateStandby || card->state > SdCardStateDisconnect || removed(card, now_ns))
        return false;
    card->stats.commands++;
    SdCardResponse response;
    respond_r1(card, &response, card->state, 0);
    finish_command(card, &response, now_ns);
    *status = response.value[0];
    *duration_ns = response.duration_ns;
    return true;
}

SdCardDataPhase sd_card_command(SdCard* card, uint8_t index, uint32_t argument, uint64_t now_ns,
                                SdCardResponse* response) {
    *response = SdCardResponse();
    uint32_t status;
    uint64_t duration;
    if(index == 13 && sd_card_poll_status(card, argument, now_ns, &status, &duration)) {
        response->type = SdCardResponseR1;
        response->value[0] = status;
        response->duration_ns = duration;
        return SdCardDataPhaseNone;
    }
    card->stats.commands++;
    settle(card, now_ns);

    bool silent = !card->powered || card->clock_hz == 0 || removed(card, now_ns) ||
                  card->state == SdCardStateInactive;
    bool ident_mode = card->state == SdCardStateIdle || card->state == SdCardStateReady ||
                      card->state == SdCardStateIdent;
    if(ident_mode && card->clock_hz > kIdentClockMaxHz) silent = true;

    SdCardDataPhase phase = SdCardDataPhaseNone;
    if(!silent) {
        bool app = card->app_cmd;
        card->app_cmd = false;
        bool app_row;
        const Command* command = lookup_command(card, index, app, &app_row);
        CommandCall call{command, argument, now_ns, card->state, (argument >> 16) == card->rca, ident_mode};
        if(!command || !(command->states & state_bit(call.found))) {
            illegal(card, response);
        } else if(app_row) {
            card->app_cmd = true; // keeps APP_CMD in the response
            phase = command->handler(card, call, response);
            card->app_cmd = false;
        } else {
            phase = command->handler(card, call, response);
        }
    }

    finish_command(card, response, now_ns);
    return phase;
}

uint64_t sd_card_access_time_ns(const SdCard* card) {
    return card->config.command_latency_ns;
}

uint64_t sd_card_bus_time_ns(const SdCard* card, size_t bytes, size_t block_size, bool write) {
    // Single blocks are the usual case: their times are worked out when the bus changes.
    if(bytes == kBlockSize && block_size == kBlockSize) return card->bus_block_ns[write ? 1 : 0];
    return bus_time_ns(card, bytes, block_size, write);
}

static uint64_t bus_time_ns(const SdCard* card, size_t bytes, size_t block_size, bool write) {
    if(block_size == 0) return 0;
    uint64_t blocks = (bytes + block_size - 1) / block_size;
    uint8_t width = card->host_width == 4 ? 4 : 1;
    // Per block: the data bits, 16 CRC bits per line, start and end bits; a write adds the CRC
    // status token.
    uint64_t clocks = (uint64_t)bytes * 8 / width + blocks * (16 + 2 + (write ? 8 : 0));
    uint64_t ns = ns_for_clocks(clocks, card->clock_hz);
    uint64_t rate = write ? card->config.write_bytes_per_second : card->config.read_bytes_per_second;
    if(rate) ns = std::max<uint64_t>(ns, ((uint64_t)bytes * 1000000000ull + rate - 1) / rate);
    return ns;
}

SdCardDataResult sd_card_read_data(SdCard* card, uint8_t* data, size_t size, uint64_t at_ns,
                                   uint64_t* duration_ns) {
    *duration_ns = sd_card_bus_time_ns(card, size, size, false);
    if(card->state != SdCardStateData || card->data == SdCard::Data::None || removed(card, at_ns) ||
       !card->powered)
        return SdCardDataResultNoData;

    SdCardDataResult result = SdCardDataResultOk;
    switch(card->data) {
    case SdCard::Data::Block: {
        if(size != kBlockSize) return SdCardDataResultNoData;
        uint64_t block = card->data_block;
        if(block >= card->block_count) { // a multiple-block read ran past the end
            card->pending_status |= SdCardStatusOutOfRange;
            return SdCardDataResultNoData;
        }
        if(in_fault_range(card, block) && card->fault == SdCardFaultRead) {
            card->stats.errors++;
            card->pending_status |= SdCardStatusCardEccFailed;
            return SdCardDataResultNoData;
        }
        if(card->map) {
            // A hole reads as zeros without touching (and so allocating) its page.
            if(page_has_data(card, (size_t)(block * kBlockSize / kPage)))
                memcpy(data, card->map + block * kBlockSize, kBlockSize);
            else
                memset(data, 0, kBlockSize);
        } else {
            ssize_t got = pread(card->fd, data, kBlockSize, (off_t)(block * kBlockSize));
            if(got != (ssize_t)kBlockSize) memset(data, 0, kBlockSize);
        }
        if(in_fault_range(card, block) && card->fault == SdCardFaultCrc) {
            card->stats.errors++;
            data[block % kBlockSize] ^= 0x5A;
            result = SdCardDataResultCrcError;
        }
        card->data_block++;
        card->stats.blocks_read++;
        card->stats.read_bus_ns += *duration_ns;
        note_active(card, at_ns, at_ns + *duration_ns);
        if(!card->data_multi) {
            card->data = SdCard::Data::None;
            card->state = SdCardStateTransfer;
        }
        break;
    }
    case SdCard::Data::SdStatus:
    case SdCard::Data::Scr:
    case SdCard::Data::ExtCsd: {
        size_t want = card->data == SdCard::Data::Scr ? 8 : card->data == SdCard::Data::ExtCsd ? 512 : 64;
        if(size != want) return SdCardDataResultNoData;
        if(card->data == SdCard::Data::Scr)
            sd_card_scr(card, data);
        else if(card->data == SdCard::Data::ExtCsd)
            memcpy(data, card->ext_csd, 512);
        else
            sd_card_sd_status(card, data);
        card->data = SdCard::Data::None;
        card->state = SdCardStateTransfer;
        break;
    }
    default:
        return SdCardDataResultNoData;
    }
    if(bus_garbled(card)) {
        data[0] ^= 0xFF;
        result = SdCardDataResultCrcError;
    }
    return result;
}

static bool block_is_zero(const uint8_t* p) {
    uint64_t any = 0;
    for(size_t i = 0; i < kBlockSize; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        any |= w;
    }
    return any == 0;
}

SdCardDataResult sd_card_write_data(SdCard* card, const uint8_t* data, size_t size,
                                    uint64_t at_ns, uint64_t* duration_ns) {
    *duration_ns = sd_card_bus_time_ns(card, size, size, true);
    if(card->state != SdCardStateReceive || card->data != SdCard::Data::Block || size != kBlockSize ||
       removed(card, at_ns) || !card->powered)
        return SdCardDataResultNoData;
    uint64_t block = card->data_block;
    if(block >= card->block_count) {
        card->pending_status |= SdCardStatusOutOfRange;
        return SdCardDataResultNoData;
    }
    bool faulty = in_fault_range(card, block) &&
                  (card->fault == SdCardFaultCrc || card->fault == SdCardFaultWrite);
    if(faulty) card->stats.errors++;
    if(faulty || bus_garbled(card)) return SdCardDataResultCrcError;

    if(card->map) {
        uint8_t* dst = card->map + block * kBlockSize;
        // Zeros over zeros change nothing, and skipping them keeps a sparse image sparse: a cleared
        // folder cluster in a hole allocates no host page.
        size_t page = (size_t)(block * kBlockSize / kPage);
        if(!block_is_zero(data) || (page_has_data(card, page) && !block_is_zero(dst))) {
            memcpy(dst, data, kBlockSize);
            mark_data(card, page, page + 1);
        }
    } else if(pwrite(card->fd, data, kBlockSize, (off_t)(block * kBlockSize)) != (ssize_t)kBlockSize)
        return SdCardDataResultCrcError;
    card->data_block++;
    card->stats.blocks_written++;
    card->stats.write_bus_ns += *duration_ns;
    note_active(card, at_ns, at_ns + *duration_ns);
    if(!card->data_multi) {
        card->data = SdCard::Data::None;
        card->state = SdCardStateProgram;
        card->busy_until = at_ns + *duration_ns + card->config.write_busy_ns;
        card->stats.busy_ns += card->config.write_busy_ns;
        note_active(card, at_ns + *duration_ns, card->busy_until);
    }
    return SdCardDataResultOk;
}

void sd_card_set_fault(SdCard* card, SdCardFault fault, uint64_t first_block, uint64_t count) {
    card->fault = fault;
    card->fault_first = first_block;
    card->fault_count = count;
}

void sd_card_set_removal_time(SdCard* card, uint64_t at_ns) {
    card->removal_at = at_ns;
}

bool sd_card_apply_fault_option(SdCard* card, const char* option, std::string* error) {
    std::string opt = option ? option : "";
    if(opt == "read") {
        sd_card_set_fault(card, SdCardFaultRead);
    } else if(opt == "write") {
        sd_card_set_fault(card, SdCardFaultWrite);
    } else if(opt == "crc") {
        sd_card_set_fault(card, SdCardFaultCrc);
    } else if(opt == "absent") {
        card->config.absent = true;
    } else if(opt.rfind("remove-at=", 0) == 0) {
        const char* text = opt.c_str() + 10;
        char* end = nullptr;
        errno = 0;
        double seconds = strtod(text, &end);
        if(end == text || *end != '\0' || errno != 0 || !(seconds >= 0) || seconds > 1e9) {
            if(error) *error = "invalid --sd-fault remove-at time: " + std::string(text);
            return false;
        }
        sd_card_set_removal_time(card, (uint64_t)(seconds * 1e9 + 0.5));
    } else {
        if(error) *error = "unknown --sd-fault: " + opt + " (read, write, crc, remove-at=SECONDS, absent)";
        return false;
    }
    return true;
}

SdCardState sd_card_state(const SdCard* card, uint64_t now_ns) {
    if(card->state == SdCardStateProgram && now_ns >= card->busy_until) return SdCardStateTransfer;
    return card->state;
}

uint64_t sd_card_block_count(const SdCard* card) {
    return card->block_count;
}

uint16_t sd_card_rca(const SdCard* card) {
    return card->rca;
}

uint8_t sd_card_bus_width(const SdCard* card) {
    return card->width;
}

uint32_t sd_card_clock(const SdCard* card) {
    return card->clock_hz;
}

const SdCardStats& sd_card_stats(const SdCard* card) {
    return card->stats;
}

const SdCardConfig& sd_card_config(const SdCard* card) {
    return card->config;
}

void sd_card_cid(const SdCard* card, uint8_t out[16]) {
    memcpy(out, card->cid, 16);
}

void sd_card_csd(const SdCard* card, uint8_t out[16]) {
    memcpy(out, card->csd, 16);
}

void sd_card_ext_csd(const SdCard* card, uint8_t out[512]) {
    memcpy(out, card->ext_csd, 512);
}

void sd_card_scr(const SdCard* card, uint8_t out[8]) {
    memset(out, 0, 8);
    put_bits(out, 8, 63, 60, 0); // SCR_STRUCTURE
    put_bits(out, 8, 59, 56, 2); // SD_SPEC: version 2.00 or later
    put_bits(out, 8, 54, 52, 3); // SD_SECURITY: SDHC
    put_bits(out, 8, 51, 48, 0x5); // SD_BUS_WIDTHS: 1 and 4 bits
    put_bits(out, 8, 47, 47, 1); // SD_SPEC3
}

void sd_card_sd_status(const SdCard* card, uint8_t out[64]) {
    memset(out, 0, 64);
    put_bits(out, 64, 511, 510, card->width == 4 ? 2 : 0); // DAT_BUS_WIDTH
    put_bits(out, 64, 447, 440, 4); // SPEED_CLASS: class 10
    put_bits(out, 64, 439, 432, 0); // PERFORMANCE_MOVE
    put_bits(out, 64, 431, 428, 9); // AU_SIZE: 4 MiB
    put_bits(out, 64, 423, 408, 0x0100); // ERASE_SIZE
    put_bits(out, 64, 407, 402, 0x0A); // ERASE_TIMEOUT
    put_bits(out, 64, 401, 400, 1); // ERASE_OFFSET
    put_bits(out, 64, 399, 396, card->config.uhs_speed_grade); // UHS_SPEED_GRADE
    put_bits(out, 64, 395, 392, card->config.uhs_speed_grade ? 9 : 0); // UHS_AU_SIZE
    put_bits(out, 64, 391, 384, card->config.uhs_speed_grade ? 10 : 0); // VIDEO_SPEED_CLASS
}

std::string sd_card_report_json(const SdCard* card) {
    const SdCardStats& s = card->stats;
    auto rate = [](uint64_t blocks, uint64_t ns) -> uint64_t {
        return ns ? (uint64_t)((unsigned __int128)blocks * kBlockSize * 1000000000ull / ns) : 0;
    };
    // The card's own time: commands with their latency, data on the bus and programming after
    // writes, overlaps counted once.
    uint64_t busy_ns = s.active_ns;
    char text[512];
    snprintf(text, sizeof(text),
             "{\"read_bytes_per_second\": %llu, \"write_bytes_per_second\": %llu, "
             "\"command_latency_seconds\": %.9f, \"blocks_read\": %llu, \"blocks_written\": %llu, "
             "\"commands\": %llu, \"busy_seconds\": %.9f, \"programming_seconds\": %.9f, \"errors\": %llu}",
             (unsigned long long)rate(s.blocks_read, s.read_bus_ns),
             (unsigned long long)rate(s.blocks_written, s.write_bus_ns), card->config.command_latency_ns / 1e9,
             (unsigned long long)s.blocks_read, (unsigned long long)s.blocks_written,
             (unsigned long long)s.commands, busy_ns / 1e9, s.busy_ns / 1e9, (unsigned long long)s.errors);
    return text;
}
