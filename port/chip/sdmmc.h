// The SDMMC1 host controller of the chip and its low-level driver: host configuration,
// power, the command path with response checks, the data path with its FIFO and internal DMA,
// status flags and the interrupt line (IRQ 78).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SDMMC_IRQN 78u

// Error masks of the command functions and of the data path.
enum : uint32_t {
    SdmmcErrorNone = 0,
    SdmmcErrorCmdCrcFail = 1u << 0,
    SdmmcErrorDataCrcFail = 1u << 1,
    SdmmcErrorCmdRspTimeout = 1u << 2,
    SdmmcErrorDataTimeout = 1u << 3,
    SdmmcErrorTxUnderrun = 1u << 4,
    SdmmcErrorRxOverrun = 1u << 5,
    SdmmcErrorAddrMisaligned = 1u << 6,
    SdmmcErrorBlockLenErr = 1u << 7,
    SdmmcErrorEraseSeqErr = 1u << 8,
    SdmmcErrorBadEraseParam = 1u << 9,
    SdmmcErrorWriteProtViolation = 1u << 10,
    SdmmcErrorLockUnlockFailed = 1u << 11,
    SdmmcErrorComCrcFailed = 1u << 12,
    SdmmcErrorIllegalCmd = 1u << 13,
    SdmmcErrorCardEccFailed = 1u << 14,
    SdmmcErrorCcErr = 1u << 15,
    SdmmcErrorGeneralUnknownErr = 1u << 16,
    SdmmcErrorStreamReadUnderrun = 1u << 17,
    SdmmcErrorStreamWriteOverrun = 1u << 18,
    SdmmcErrorCidCsdOverwrite = 1u << 19,
    SdmmcErrorWpEraseSkip = 1u << 20,
    SdmmcErrorCardEccDisabled = 1u << 21,
    SdmmcErrorEraseReset = 1u << 22,
    SdmmcErrorAkeSeqErr = 1u << 23,
    SdmmcErrorInvalidVoltRange = 1u << 24,
    SdmmcErrorAddrOutOfRange = 1u << 25,
    SdmmcErrorRequestNotApplicable = 1u << 26,
    SdmmcErrorInvalidParameter = 1u << 27,
    SdmmcErrorUnsupportedFeature = 1u << 28,
    SdmmcErrorBusy = 1u << 29,
    SdmmcErrorDma = 1u << 30,
    SdmmcErrorTimeout = 1u << 31,
};

// Status flags; the interrupt mask uses the same bits.
enum : uint32_t {
    SdmmcFlagCmdCrcFail = 1u << 0,
    SdmmcFlagDataCrcFail = 1u << 1,
    SdmmcFlagCmdTimeout = 1u << 2,
    SdmmcFlagDataTimeout = 1u << 3,
    SdmmcFlagTxUnderrun = 1u << 4,
    SdmmcFlagRxOverrun = 1u << 5,
    SdmmcFlagCmdRespEnd = 1u << 6,
    SdmmcFlagCmdSent = 1u << 7,
    SdmmcFlagDataEnd = 1u << 8,
    SdmmcFlagDataHold = 1u << 9,
    SdmmcFlagDataBlockEnd = 1u << 10,
    SdmmcFlagDataAbort = 1u << 11,
    SdmmcFlagDataActive = 1u << 12, // the data path state machine runs
    SdmmcFlagCmdActive = 1u << 13,
    SdmmcFlagTxFifoHalfEmpty = 1u << 14,
    SdmmcFlagRxFifoHalfFull = 1u << 15, // at least 8 words to read
    SdmmcFlagTxFifoFull = 1u << 16,
    SdmmcFlagRxFifoFull = 1u << 17,
    SdmmcFlagTxFifoEmpty = 1u << 18,
    SdmmcFlagRxFifoEmpty = 1u << 19,
    SdmmcFlagBusyD0 = 1u << 20,
    SdmmcFlagBusyD0End = 1u << 21,
    SdmmcFlagIdmaTransferError = 1u << 27,
};

// Flags that stay set until cleared (the others follow the controller's state).
#define SDMMC_FLAGS_STATIC                                                                      \
    (SdmmcFlagCmdCrcFail | SdmmcFlagDataCrcFail | SdmmcFlagCmdTimeout | SdmmcFlagDataTimeout |   \
     SdmmcFlagTxUnderrun | SdmmcFlagRxOverrun | SdmmcFlagCmdRespEnd | SdmmcFlagCmdSent |         \
     SdmmcFlagDataEnd | SdmmcFlagDataHold | SdmmcFlagDataBlockEnd | SdmmcFlagDataAbort |         \
     SdmmcFlagBusyD0End | SdmmcFlagIdmaTransferError)
#define SDMMC_FLAGS_STATIC_DATA                                                                 \
    (SdmmcFlagDataCrcFail | SdmmcFlagDataTimeout | SdmmcFlagTxUnderrun | SdmmcFlagRxOverrun |    \
     SdmmcFlagDataEnd | SdmmcFlagDataHold | SdmmcFlagDataBlockEnd | SdmmcFlagDataAbort |         \
     SdmmcFlagIdmaTransferError)

typedef enum {
    SdmmcClockEdgeRising = 0,
    SdmmcClockEdgeFalling = 1,
} SdmmcClockEdge;

typedef enum {
    SdmmcKernelClockNone = 0,
    SdmmcKernelClockPll1P = 1, // PLL1's P output
    SdmmcKernelClockPll1Q = 2,
} SdmmcKernelClock;

typedef struct {
    SdmmcClockEdge clock_edge;
    bool clock_power_save; // card clock only while the bus is active
    uint8_t bus_width; // 1, 4 or 8
    bool hardware_flow_control;
    uint32_t clock_div; // 0-1023: card clock = kernel clock / (2 x clock_div); 0: undivided
} SdmmcInit;

typedef enum {
    SdmmcTransferDirToCard = 0,
    SdmmcTransferDirToHost = 1,
} SdmmcTransferDir;

typedef enum {
    SdmmcTransferModeBlock = 0,
    SdmmcTransferModeStream = 1,
} SdmmcTransferMode;

typedef struct {
    uint32_t data_timeout; // card clocks without data before the data time-out flag
    uint32_t data_length; // bytes
    uint32_t block_size; // bytes, a power of two up to 16384
    SdmmcTransferDir direction;
    SdmmcTransferMode mode;
    bool dpsm_enable; // the data path waits for the next command marked as a data transfer
} SdmmcDataInit;

// ---- Clock, host configuration, power ---------------------------------------------------------
void SDMMC_SelectKernelClock(SdmmcKernelClock source); // the clock controller's SDMMC mux
void SDMMC_Init(const SdmmcInit* init);
uint32_t SDMMC_GetClockDivider(void);
uint8_t SDMMC_GetBusWidth(void);
void SDMMC_SetDdrMode(bool on);
void SDMMC_PowerState_ON(void);
bool SDMMC_GetPowerState(void);

// ---- Flags and interrupts ---------------------------------------------------------------------
uint32_t SDMMC_GetFlags(void);
void SDMMC_ClearFlags(uint32_t flags);
void SDMMC_EnableIt(uint32_t flags);
void SDMMC_DisableIt(uint32_t flags);

// ---- Data path ---------------------------------------------------------------------------------
void SDMMC_ConfigData(const SdmmcDataInit* data);
// The next command starts the data phase (CMDTRANS).
void SDMMC_SetCommandTransfer(bool on);
// Data length and data control to zero: the data path stops.
void SDMMC_ClearDataControl(void);
void SDMMC_ResetFifo(void);
uint32_t SDMMC_ReadFIFO(void); // little-endian word of the next four bytes (0 when empty)
// Internal DMA: single buffer at `buffer`, which must stay valid until the data path stops.
void SDMMC_IdmaSetBuffer(void* buffer);
void SDMMC_IdmaEnable(bool on);

// ---- Commands (return an SdmmcError mask) ------------------------------------------------------
uint32_t SDMMC_GetResponse(uint32_t index); // 1-4: RESP1 (bits 127..96 of a long response) ... RESP4

uint32_t SDMMC_CmdGoIdleState(void); // CMD0
uint32_t SDMMC_CmdOpCondition(uint32_t argument); // CMD1 (MMC), R3
uint32_t SDMMC_CmdSendCID(void); // CMD2, R2
uint32_t SDMMC_CmdSendRelAddr(uint16_t* rca); // CMD3 (SD), R6: the card publishes its address
uint32_t SDMMC_CmdSetRelAddr(uint16_t rca); // CMD3 (MMC), R1: the host assigns the address
uint32_t SDMMC_CmdSwitch(uint32_t argument); // CMD6 (MMC), R1b
uint32_t SDMMC_CmdSelDesel(uint32_t argument); // CMD7, R1b
uint32_t SDMMC_CmdOperCond(void); // CMD8 (SD) with 0x1AA, R7
uint32_t SDMMC_CmdSendEXTCSD(uint32_t argument); // CMD8 (MMC), R1 with data
uint32_t SDMMC_CmdSendCSD(uint32_t argument); // CMD9, R2
uint32_t SDMMC_CmdStopTransfer(void); // CMD12 with the command-stop bit, R1b
uint32_t SDMMC_CmdSendStatus(uint32_t argument); // CMD13, R1
uint32_t SDMMC_CmdBlockLength(uint32_t block_size); // CMD16, R1
uint32_t SDMMC_CmdReadSingleBlock(uint32_t address); // CMD17
uint32_t SDMMC_CmdReadMultiBlock(uint32_t address); // CMD18
uint32_t SDMMC_CmdWriteSingleBlock(uint32_t address); // CMD24
uint32_t SDMMC_CmdWriteMultiBlock(uint32_t address); // CMD25
uint32_t SDMMC_CmdAppCommand(uint32_t argument); // CMD55, R1
uint32_t SDMMC_CmdBusWidth(uint32_t bus_width); // ACMD6, R1 (0: 1 bit, 2: 4 bits)
uint32_t SDMMC_CmdStatusRegister(void); // ACMD13, R1 with data
uint32_t SDMMC_CmdAppOperCommand(uint32_t argument); // ACMD41, R3
uint32_t SDMMC_CmdSendSCR(void); // ACMD51, R1 with data

#ifdef __cplusplus
}
#endif
