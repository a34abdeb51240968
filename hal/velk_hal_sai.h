// The serial audio interface: configured at start-up for 44.1 kHz 16-bit output with its DMA
// channel and the amplifier held in shutdown. This image plays no sound.
#pragma once

#include <hal/ns4168.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VelkHalSaiEventHalfTransfer = 0,
    VelkHalSaiEventTransferComplete = 1,
} VelkHalSaiEvent;

typedef enum {
    VelkHalSaiPinDriverPeripheral = 0,
    VelkHalSaiPinDriverManual = 1,
} VelkHalSaiPinDriver;

typedef void (*VelkHalSaiCallback)(VelkHalSaiEvent event, void* context);

typedef struct {
    VelkHalSaiCallback callback;
    void* callback_context;
    uint32_t dma_channel;
    uint32_t dma_data_ptr;
    uint32_t dma_data_size;
    NS4168* ns4168;
} VelkHalSai;

extern VelkHalSai velk_hal_sai;

// Kernel clock, bus clock, pins, amplifier off; block A configured with its DMA channel (the
// interface itself stays disabled). False, with "velk_hal_sai_disable failed" logged, when the
// block cannot be stopped: it then stays unconfigured and takes no DMA channel.
bool velk_hal_sai_init(void);
// Peripheral: SD, FS and SCK to alternate function 13; Manual: push-pull outputs.
void velk_hal_sai_init_pins(VelkHalSaiPinDriver driver);
// A DMA channel (none free stops the system), its interrupts and handler at normal priority.
void velk_hal_sai_init_dma(void);
// Clears the enable bit and polls, at most (core clock / 7000) x 4 times, until the block reports
// it stopped.
bool velk_hal_sai_disable(void);
// The master-clock divider that brings 256-bit frames nearest 44.1 kHz from `kernel_hz`:
// t = 10 f / 11,289,600, divider = t / 10, one more when t's last digit is 9.
uint32_t velk_hal_sai_mck_divider(uint32_t kernel_hz);
// The DMA channel's interrupt handler.
void velk_hal_sai_isr(void* context);

#ifdef __cplusplus
}
#endif
