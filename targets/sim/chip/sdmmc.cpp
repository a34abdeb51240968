// The SDMMC1 host controller of the simulated chip, in front of the board's SD card model.
//
// Commands are exchanged with the card at once and the caller's virtual time advances by their
// duration. A data phase runs as a chain of timed kernel events, one per block: each delivers its
// block (into memory through the internal DMA, or into the FIFO) at the block's end, or raises the
// data error flags when the card fails it. Flags that are set and enabled hold interrupt line 78
// pending, as a level.
#include "sdmmc_sim.h"

#include "chip_cortex_sim.h"
#include "chip_rcc_sim.h"
#include "kernel/kernel_sim.h"

#include <targets/sim/board/sd_card.h>

#include <cstring>
#include <deque>
#include <vector>

namespace {

constexpr uint32_t kExceptionSdmmc = 16 + SDMMC_IRQN;
constexpr uint32_t kFifoHalfBytes = 32; // 8 words of the 16-word FIFO
constexpr uint32_t kNwrClocks = 2; // between a write command's response and its first block

struct Transfer {
    bool active = false;
    bool to_host = false;
    uint32_t block_size = 0;
    uint32_t blocks = 0;
    uint32_t done = 0;
    uint32_t timeout_clocks = 0;
    uint64_t block_start = 0; // when the current block starts on the bus
    KernEventId event = 0;
    bool event_pending = false;
};

struct Sdmmc {
    SdCard* card = nullptr;
    SdmmcKernelClock kernel_clock = SdmmcKernelClockNone;
    SdmmcInit init = {};
    bool powered = false;
    bool ddr = false;
    uint32_t status = 0;
    uint32_t mask = 0;
    uint32_t response[4] = {};
    uint32_t response_cmd = 0;
    uint64_t commands = 0;

    SdmmcDataInit data = {};
    bool data_armed = false; // configured with the state machine enabled, waiting for a command
    bool cmd_trans = false;
    bool idma = false;
    uint8_t* idma_buffer = nullptr;
    Transfer xfer;
    bool fifo_end_pending = false; // all blocks received; data end once the FIFO is read empty
    std::deque<uint8_t> fifo;
    std::vector<uint8_t> block;
};

Sdmmc g;

uint32_t compute_kernel_hz() {
    if(g.kernel_clock == SdmmcKernelClockNone || !chip_rcc_pll1_is_ready()) return 0;
    ChipRccPllConfig pll = chip_rcc_pll1_get_config();
    uint32_t in = 0;
    switch(pll.source) {
    case ChipRccPllSourceHse: in = CHIP_HSE_HZ; break;
    case ChipRccPllSourceHsi16: in = CHIP_HSI16_HZ; break;
    case ChipRccPllSourceMsis: in = CHIP_MSIS_RESET_HZ; break;
    default: return 0;
    }
    uint32_t div = g.kernel_clock == SdmmcKernelClockPll1P ? pll.p : pll.q;
    if(!pll.m || !div) return 0;
    return (uint32_t)((uint64_t)in / pll.m * pll.n / div);
}

// The kernel clock, cached until the clock source or the clock tree changes.
uint32_t kernel_hz() {
    static uint32_t generation = 0, hz = 0;
    static SdmmcKernelClock source = SdmmcKernelClockNone;
    if(generation != chip_rcc_generation() || source != g.kernel_clock) {
        hz = compute_kernel_hz();
        generation = chip_rcc_generation();
        source = g.kernel_clock;
    }
    return hz;
}

uint32_t card_clock_hz() {
    if(!g.powered) return 0;
    uint32_t k = kernel_hz();
    return g.init.clock_div ? k / (2 * g.init.clock_div) : k;
}

// The card's view of the bus, refreshed whenever the host's configuration changes and before a
// command when the clock tree has changed since.
uint32_t g_bus_generation = 0;
uint32_t g_bus_clock_hz = 0; // card_clock_hz() as of the last refresh

void update_card_bus() {
    g_bus_generation = chip_rcc_generation();
    g_bus_clock_hz = card_clock_hz();
    if(!g.card) return;
    sd_card_set_clock(g.card, card_clock_hz());
    sd_card_set_host_bus_width(g.card, g.init.bus_width ? g.init.bus_width : 1);
}

// A read through the FIFO ends when its last block is in and the FIFO has been read empty.
void check_fifo_end() {
    if(g.fifo_end_pending && g.fifo.empty()) {
        g.fifo_end_pending = false;
        g.status |= SdmmcFlagDataBlockEnd | SdmmcFlagDataEnd;
    }
}

uint32_t fifo_flags() {
    check_fifo_end();
    uint32_t f = 0;
    if(g.fifo.empty()) f |= SdmmcFlagRxFifoEmpty | SdmmcFlagTxFifoEmpty;
    if(g.fifo.size() >= kFifoHalfBytes) f |= SdmmcFlagRxFifoHalfFull;
    if(g.xfer.active || g.fifo_end_pending) f |= SdmmcFlagDataActive;
    return f;
}

void update_irq() {
    if((g.status | fifo_flags()) & g.mask) chip_nvic_set_pending(SDMMC_IRQN);
}

void level_hook(void*) {
    update_irq();
}

void set_flags(uint32_t flags) {
    g.status |= flags;
    update_irq();
}

void stop_transfer() {
    if(g.xfer.event_pending) kern_event_cancel(g.xfer.event);
    g.xfer = Transfer();
    g.data_armed = false;
    g.fifo_end_pending = false;
}

uint64_t clocks_ns(uint64_t clocks) {
    uint32_t hz = card_clock_hz();
    if(hz == 0) return 1000000000ull;
    return (clocks * 1000000000ull + hz - 1) / hz;
}

void step_event(void*);

void schedule_step() {
    uint64_t duration = sd_card_bus_time_ns(g.card, g.xfer.block_size, g.xfer.block_size, !g.xfer.to_host);
    g.xfer.event = kern_event_schedule(g.xfer.block_start + duration, step_event, nullptr);
    g.xfer.event_pending = true;
}

void data_timeout_event(void*) {
    g.xfer.event_pending = false;
    g.xfer.active = false;
    g.data_armed = false;
    set_flags(SdmmcFlagDataTimeout);
}

// The end of the current block on the bus.
void step_event(void*) {
    Transfer& x = g.xfer;
    x.event_pending = false;
    if(!x.active) return;
    uint64_t duration = 0;
    SdCardDataResult result;
    // With the internal DMA the block moves straight between memory and the card.
    uint8_t* dma_block = g.idma ? g.idma_buffer + (size_t)x.done * x.block_size : nullptr;
    if(!dma_block) g.block.assign(x.block_size, 0);
    uint8_t* data = dma_block ? dma_block : g.block.data();
    if(x.to_host) {
        result = g.card ? sd_card_read_data(g.card, data, x.block_size, x.block_start, &duration)
                        : SdCardDataResultNoData;
        if(result != SdCardDataResultNoData && !dma_block)
            g.fifo.insert(g.fifo.end(), g.block.begin(), g.block.end());
    } else {
        result = g.card ? sd_card_write_data(g.card, data, x.block_size, x.block_start, &duration)
                        : SdCardDataResultNoData;
    }
    switch(result) {
    case SdCardDataResultOk:
        x.done++;
        if(x.done == x.blocks) {
            x.active = false;
            g.data_armed = false;
            if(x.to_host && !g.idma) {
                g.fifo_end_pending = true;
                check_fifo_end();
                update_irq();
            } else {
                set_flags(SdmmcFlagDataBlockEnd | SdmmcFlagDataEnd);
            }
        } else {
            x.block_start = kern_time_ns();
            g.status |= SdmmcFlagDataBlockEnd;
            schedule_step();
            update_irq();
        }
        break;
    case SdCardDataResultCrcError:
        x.active = false;
        g.data_armed = false;
        set_flags(SdmmcFlagDataCrcFail);
        break;
    case SdCardDataResultNoData: {
        // Nothing on the lines: the data time-out counts from the block's expected start.
        uint64_t at = x.block_start + clocks_ns(x.timeout_clocks);
        x.event = kern_event_schedule(at, data_timeout_event, nullptr);
        x.event_pending = true;
        break;
    }
    }
}

// Starts the armed data path for the phase a command began; `base` is the end of its response.
void start_transfer(SdCardDataPhase phase, uint64_t base) {
    bool to_host = g.data.direction == SdmmcTransferDirToHost;
    if(!g.data_armed || phase == SdCardDataPhaseNone ||
       (phase == SdCardDataPhaseRead) != to_host)
        return;
    Transfer& x = g.xfer;
    x = Transfer();
    x.active = true;
    x.to_host = to_host;
    x.block_size = g.data.block_size ? g.data.block_size : 512;
    x.blocks = g.data.data_length / x.block_size;
    x.timeout_clocks = g.data.data_timeout;
    if(x.blocks == 0) {
        x.active = false;
        set_flags(SdmmcFlagDataEnd);
        return;
    }
    if(!to_host && !g.idma) { // no transmit FIFO is modelled: nothing feeds the data path
        x.active = false;
        set_flags(SdmmcFlagTxUnderrun);
        return;
    }
    x.block_start = base + (to_host ? sd_card_access_time_ns(g.card) : clocks_ns(kNwrClocks));
    schedule_step();
}

enum class Check { None, R1, R1b, R2, R3, R6, R7 };

uint32_t r1_error(uint32_t status) {
    static const struct { uint32_t bit; uint32_t error; } map[] = {
        {1u << 31, SdmmcErrorAddrOutOfRange},   {1u << 30, SdmmcErrorAddrMisaligned},
        {1u << 29, SdmmcErrorBlockLenErr},      {1u << 28, SdmmcErrorEraseSeqErr},
        {1u << 27, SdmmcErrorBadEraseParam},    {1u << 26, SdmmcErrorWriteProtViolation},
        {1u << 24, SdmmcErrorLockUnlockFailed}, {1u << 23, SdmmcErrorComCrcFailed},
        {1u << 22, SdmmcErrorIllegalCmd},       {1u << 21, SdmmcErrorCardEccFailed},
        {1u << 20, SdmmcErrorCcErr},            {1u << 18, SdmmcErrorStreamReadUnderrun},
        {1u << 17, SdmmcErrorStreamWriteOverrun}, {1u << 16, SdmmcErrorCidCsdOverwrite},
        {1u << 15, SdmmcErrorWpEraseSkip},      {1u << 14, SdmmcErrorCardEccDisabled},
        {1u << 13, SdmmcErrorEraseReset},       {1u << 3, SdmmcErrorAkeSeqErr},
    };
    constexpr uint32_t kErrorBits = 0xFDFFE008u;
    if((status & kErrorBits) == 0) return SdmmcErrorNone;
    for(auto& m : map)
        if(status & m.bit) return m.error;
    return SdmmcErrorGeneralUnknownErr;
}

// A new command clears the command path's flags.
void begin_command() {
    g.commands++;
    g.status &= ~(SdmmcFlagCmdCrcFail | SdmmcFlagCmdTimeout | SdmmcFlagCmdRespEnd | SdmmcFlagCmdSent);
}

// Sends one command and checks its response as the response type asks.
uint32_t command(uint8_t index, uint32_t argument, Check check) {
    begin_command();
    SdCardResponse r;
    SdCardDataPhase phase = SdCardDataPhaseNone;
    if(g_bus_generation != chip_rcc_generation()) update_card_bus();
    if(g.card && g.powered && g_bus_clock_hz) {
        phase = sd_card_command(g.card, index, argument, kern_time_ns(), &r);
    } else {
        r.type = SdCardResponseNone;
        r.duration_ns = clocks_ns(48 + 64);
    }
    if(check != Check::None && r.type != SdCardResponseNone) {
        for(int i = 0; i < 4; i++) g.response[i] = r.value[i];
        g.response_cmd = r.type == SdCardResponseR2 || r.type == SdCardResponseR3 ? 0x3F : index;
        if(phase != SdCardDataPhaseNone) start_transfer(phase, kern_time_ns() + r.duration_ns);
    }
    kern_busy_wait_ns(r.duration_ns);

    if(check == Check::None) return SdmmcErrorNone;
    if(r.type == SdCardResponseNone) return SdmmcErrorCmdRspTimeout;
    switch(check) {
    case Check::R1:
    case Check::R1b:
        if(g.response_cmd != index) return SdmmcErrorCmdCrcFail;
        return r1_error(g.response[0]);
    case Check::R6: {
        uint32_t v = g.response[0];
        if(v & (1u << 15)) return SdmmcErrorComCrcFailed;
        if(v & (1u << 14)) return SdmmcErrorIllegalCmd;
        if(v & (1u << 13)) return SdmmcErrorGeneralUnknownErr;
        return SdmmcErrorNone;
    }
    case Check::R7:
        return g.response_cmd == index ? SdmmcErrorNone : SdmmcErrorCmdCrcFail;
    default:
        return SdmmcErrorNone;
    }
}

} // namespace

extern "C" {

void SDMMC_SelectKernelClock(SdmmcKernelClock source) {
    g.kernel_clock = source;
    update_card_bus();
}

uint32_t SDMMC_GetKernelClockHz(void) {
    return kernel_hz();
}

void SDMMC_Init(const SdmmcInit* init) {
    g.init = *init;
    update_card_bus();
}

uint32_t SDMMC_GetClockDivider(void) {
    return g.init.clock_div;
}

uint8_t SDMMC_GetBusWidth(void) {
    return g.init.bus_width;
}

void SDMMC_SetDdrMode(bool on) {
    g.ddr = on;
}

void SDMMC_PowerState_ON(void) {
    g.powered = true;
    if(g.card) sd_card_set_power(g.card, true);
    update_card_bus();
}

void SDMMC_PowerState_OFF(void) {
    stop_transfer();
    g.powered = false;
    if(g.card) sd_card_set_power(g.card, false);
    update_card_bus();
}

bool SDMMC_GetPowerState(void) {
    return g.powered;
}

uint32_t SDMMC_GetFlags(void) {
    uint32_t flags = g.status | fifo_flags();
    // A poll that finds a data phase still running lets time pass, so that a loop on the flags
    // alone advances to the next block.
    if(g.xfer.active && !kern_in_isr() && !(flags & (SDMMC_FLAGS_STATIC_DATA | SdmmcFlagRxFifoHalfFull)))
        kern_busy_wait_ns(1000);
    return g.status | fifo_flags();
}

void SDMMC_ClearFlags(uint32_t flags) {
    g.status &= ~flags;
}

void SDMMC_EnableIt(uint32_t flags) {
    g.mask |= flags;
    update_irq();
}

void SDMMC_DisableIt(uint32_t flags) {
    g.mask &= ~flags;
}

uint32_t SDMMC_GetIt(void) {
    return g.mask;
}

void SDMMC_ConfigData(const SdmmcDataInit* data) {
    g.data = *data;
    g.data_armed = data->dpsm_enable;
}

void SDMMC_SetCommandTransfer(bool on) {
    g.cmd_trans = on;
}

void SDMMC_ClearDataControl(void) {
    stop_transfer();
    g.data = SdmmcDataInit();
}

void SDMMC_ResetFifo(void) {
    g.fifo.clear();
    g.fifo_end_pending = false;
}

uint32_t SDMMC_ReadFIFO(void) {
    uint32_t word = 0;
    for(int i = 0; i < 4 && !g.fifo.empty(); i++) {
        word |= (uint32_t)g.fifo.front() << (8 * i);
        g.fifo.pop_front();
    }
    check_fifo_end();
    return word;
}

size_t SDMMC_GetFifoCount(void) {
    return g.fifo.size();
}

void SDMMC_IdmaSetBuffer(void* buffer) {
    g.idma_buffer = (uint8_t*)buffer;
}

void SDMMC_IdmaEnable(bool on) {
    if(!on && g.idma && g.xfer.active) stop_transfer();
    g.idma = on && g.idma_buffer;
}

uint32_t SDMMC_GetResponse(uint32_t index) {
    return index >= 1 && index <= 4 ? g.response[index - 1] : 0;
}

uint32_t SDMMC_GetCommandResponse(void) {
    return g.response_cmd;
}

uint32_t SDMMC_CmdGoIdleState(void) { return command(0, 0, Check::None); }
uint32_t SDMMC_CmdOpCondition(uint32_t argument) { return command(1, argument, Check::R3); }
uint32_t SDMMC_CmdSendCID(void) { return command(2, 0, Check::R2); }

uint32_t SDMMC_CmdSendRelAddr(uint16_t* rca) {
    uint32_t error = command(3, 0, Check::R6);
    if(error == SdmmcErrorNone && rca) *rca = (uint16_t)(g.response[0] >> 16);
    return error;
}

uint32_t SDMMC_CmdSetRelAddr(uint16_t rca) { return command(3, (uint32_t)rca << 16, Check::R1); }
uint32_t SDMMC_CmdSwitch(uint32_t argument) { return command(6, argument, Check::R1b); }
uint32_t SDMMC_CmdSelDesel(uint32_t argument) { return command(7, argument, Check::R1b); }
uint32_t SDMMC_CmdOperCond(void) { return command(8, 0x1AA, Check::R7); }
uint32_t SDMMC_CmdSendEXTCSD(uint32_t argument) { return command(8, argument, Check::R1); }
uint32_t SDMMC_CmdSendCSD(uint32_t argument) { return command(9, argument, Check::R2); }

uint32_t SDMMC_CmdStopTransfer(void) {
    // The command-stop bit: the data path is aborted together with the card's transfer.
    bool was_active = g.xfer.active;
    stop_transfer();
    uint32_t error = command(12, 0, Check::R1b);
    if(was_active) g.status |= SdmmcFlagDataAbort;
    return error;
}

uint32_t SDMMC_CmdSendStatus(uint32_t argument) {
    // The status polls that wait out a card's programming time take the card's short path.
    uint32_t status;
    uint64_t duration;
    if(g.card && g.powered && g_bus_clock_hz && g_bus_generation == chip_rcc_generation() &&
       sd_card_poll_status(g.card, argument, kern_time_ns(), &status, &duration)) {
        begin_command();
        g.response[0] = status;
        g.response[1] = g.response[2] = g.response[3] = 0;
        g.response_cmd = 13;
        kern_busy_wait_ns(duration);
        return r1_error(status);
    }
    return command(13, argument, Check::R1);
}
uint32_t SDMMC_CmdBlockLength(uint32_t block_size) { return command(16, block_size, Check::R1); }
uint32_t SDMMC_CmdReadSingleBlock(uint32_t address) { return command(17, address, Check::R1); }
uint32_t SDMMC_CmdReadMultiBlock(uint32_t address) { return command(18, address, Check::R1); }
uint32_t SDMMC_CmdWriteSingleBlock(uint32_t address) { return command(24, address, Check::R1); }
uint32_t SDMMC_CmdWriteMultiBlock(uint32_t address) { return command(25, address, Check::R1); }
uint32_t SDMMC_CmdAppCommand(uint32_t argument) { return command(55, argument, Check::R1); }
uint32_t SDMMC_CmdBusWidth(uint32_t bus_width) { return command(6, bus_width, Check::R1); }
uint32_t SDMMC_CmdStatusRegister(void) { return command(13, 0, Check::R1); }
uint32_t SDMMC_CmdAppOperCommand(uint32_t argument) { return command(41, argument, Check::R3); }
uint32_t SDMMC_CmdSendSCR(void) { return command(51, 0, Check::R1); }

void sdmmc_sim_attach_card(SdCard* card) {
    g.card = card;
    chip_set_level_hook(kExceptionSdmmc, level_hook, nullptr);
    update_card_bus();
}

SdCard* sdmmc_sim_card(void) {
    return g.card;
}

uint32_t sdmmc_sim_card_clock_hz(void) {
    return card_clock_hz();
}

uint64_t sdmmc_sim_commands(void) {
    return g.commands;
}

void sdmmc_sim_reset(void) {
    SdCard* card = g.card;
    stop_transfer();
    g.~Sdmmc();
    new(&g) Sdmmc();
    g.card = card;
}

} // extern "C"
