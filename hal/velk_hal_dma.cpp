/*
 * Hands out GPDMA channels from one shared table, where each entry holds a taken flag and an
 * interrupt id. A claim runs in a critical section, so two callers can't get the same channel, and
 * it leaves the channel idle with no callback; the owner then fetches the interrupt id and
 * installs its own handler. The bus clocks have to be on before a claim or a release, because both
 * write channel registers.
 */
#include <hal/velk_hal_bus.h>
#include <hal/velk_hal_dma.h>
#include <hal/velk_hal_interrupt.h>

#include <port/chip/chip_gpdma.h>
#include <core/check.h>
#include <core/critical.h>

#define DMA_ALLOCATABLE_CHANNELS 12u

VelkHalGpdmaChannel velk_hal_gpdma_channel[VELK_HAL_GPDMA_CHANNELS];

void velk_hal_dma_init_early(void) {
    velk_hal_bus_enable(VelkHalBusGPDMA1);
    velk_hal_bus_enable(VelkHalBusLPDMA1);
}

void velk_hal_dma_deinit_early(void) {
    velk_hal_bus_disable(VelkHalBusGPDMA1);
    velk_hal_bus_disable(VelkHalBusLPDMA1);
}

static uint32_t dma_interrupt_id(uint32_t channel) {
    return (uint32_t)VelkHalInterruptIdGPDMA1Channel0 + channel;
}

static void dma_channel_clear(uint32_t channel) {
    chip_gpdma_write(channel, ChipGpdmaRegCcr, CHIP_GPDMA_CCR_RESET);
    velk_hal_interrupt_set_isr_ex((VelkHalInterruptId)dma_interrupt_id(channel), VelkHalInterruptPriorityNormal,
                                  NULL, NULL);
}

bool velk_hal_dma_allocate_gpdma_channel(uint32_t* gpdma_channel) {
    velk_check(gpdma_channel);
    bool found = false;
    __VelkCriticalInfo critical = __velk_critical_enter();
    // The test comes before the decrement, so the body sees 11 down to 0 and the unsigned index
    // doesn't wrap inside it.
    for(uint32_t n = DMA_ALLOCATABLE_CHANNELS; n-- > 0;) {
        VelkHalGpdmaChannel* c = &velk_hal_gpdma_channel[n];
        if(c->allocated) continue;
        c->allocated = true;
        c->interrupt_id = dma_interrupt_id(n);
        dma_channel_clear(n);
        *gpdma_channel = n;
        found = true;
        break;
    }
    __velk_critical_exit(critical);
    return found;
}

void velk_hal_dma_free_gpdma_channel(uint32_t gpdma_channel) {
    if(gpdma_channel >= VELK_HAL_GPDMA_CHANNELS) velk_crash("Invalid GPDMA channel");
    velk_hal_gpdma_channel[gpdma_channel].allocated = false;
    dma_channel_clear(gpdma_channel);
}

uint32_t velk_hal_dma_get_gpdma_interrupt_id(uint32_t gpdma_channel) {
    if(gpdma_channel >= VELK_HAL_GPDMA_CHANNELS) velk_crash("Invalid GPDMA channel");
    if(!velk_hal_gpdma_channel[gpdma_channel].allocated) velk_crash("GPDMA channel is not allocated");
    return velk_hal_gpdma_channel[gpdma_channel].interrupt_id;
}
