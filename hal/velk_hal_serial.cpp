/*
 * Runs the chip's serial ports through their registers, with one heap-allocated state per open
 * port held in a table indexed by port id. Init fills the table slot and deinit empties it; the
 * other public calls, apart from the baud range check and the initialized test, look their state
 * up there, so init has to come first. The configuration calls stop a running port, change its
 * registers and start it again, but leave a stopped port stopped. Sending polls the transmit FIFO
 * against a deadline. Receiving works either by polling or through an interrupt handler that
 * passes event flags to a callback, which fetches the bytes itself.
 */
#include <hal/velk_hal_bus.h>
#include <hal/velk_hal_clock.h>
#include <hal/velk_hal_deadline.h>
#include <hal/velk_hal_gpio.h>
#include <hal/velk_hal_interrupt.h>
#include <hal/velk_hal_serial.h>

#include <port/chip/chip_rcc.h>
#include <port/chip/chip_usart.h>
#include <core/check.h>
#include <core/critical.h>
#include <core/kernel.h>
#include <core/memmgr.h>
#include <core/thread.h>

// Upper limit of 100 ms for a status flag to change; beyond it the wait ends in a failed check.
#define SERIAL_WAIT_US 100000u
// This timeout value makes a transmit wait without any deadline.
#define SERIAL_TIMEOUT_FOREVER 0xFFFFFFFFu
// Above 10 Mbaud the port samples each bit 8 times instead of 16, which halves the clock needed
// for a given speed.
#define SERIAL_OVER8_ABOVE 10000000u

// One row per port: its registers, interrupt and bus clock, its pins as wired on this board (none
// for the unwired ports) with their alternate function, and whether it has both RTS and CTS.
typedef struct {
    ChipUsartId periph;
    VelkHalInterruptId interrupt_id;
    VelkHalBus bus;
    const GpioPin* tx;
    const GpioPin* rx;
    const GpioPin* rts;
    const GpioPin* cts;
    GpioAltFn alt_fn;
    bool has_flow_control;
} VelkHalSerialResources;

// Rows are picked by handle->id, so their order must match the port ids.
static const VelkHalSerialResources velk_hal_serial_resources[VelkHalSerialIdMax] = {
    {ChipUsart1, VelkHalInterruptIdUsart1, VelkHalBusUSART1, &gpio_usart1_tx, &gpio_usart1_rx,
     &gpio_usart1_rts, &gpio_usart1_cts, GpioAltFn7USART1, true},
    {ChipUsart2, VelkHalInterruptIdUsart2, VelkHalBusUSART2, &gpio_usart2_tx, &gpio_usart2_rx, NULL, NULL,
     GpioAltFn7USART2, false}, // co-processor
    {ChipUsart3, VelkHalInterruptIdUsart3, VelkHalBusUSART3, NULL, NULL, NULL, NULL, GpioAltFn7USART3, false},
    {ChipUart4, VelkHalInterruptIdUart4, VelkHalBusUART4, NULL, NULL, NULL, NULL, GpioAltFn8UART4, false},
    {ChipUart5, VelkHalInterruptIdUart5, VelkHalBusUART5, NULL, NULL, NULL, NULL, GpioAltFn8UART5, false},
    {ChipUsart6, VelkHalInterruptIdUsart6, VelkHalBusUSART6, &gpio_log_usart_tx, &gpio_log_usart_rx, NULL,
     NULL, GpioAltFn7USART6, false}, // debug console
};

// A wired pin to its alternate function (the receive line pulled up), or back to analog.
static void serial_pin(const GpioPin* pin, bool active, GpioPull pull, GpioAltFn alt_fn) {
    if(!pin) return;
    if(active)
        velk_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, pull, GpioSpeedHigh, alt_fn);
    else
        velk_hal_gpio_init_simple(pin, GpioModeAnalog);
}

typedef struct {
    VelkHalSerialHandle* handle;
    ChipUsartId periph_ptr;
    VelkHalSerialRxCallback rx_callback;
    void (*tx_callback)(void* context);
    void* tx_callback_context;
    void* rx_callback_context;
    uint32_t dma_rx_channel;
    uint32_t dma_tx_channel;
    // True between async start and stop. It records that the interrupt slot holds this port's
    // handler, so deinit and stop know whether there is something to give back.
    bool async_rx;
} VelkHalSerial;

// NULL marks a port that is not initialized. The table owns the state from init until deinit frees
// it.
static VelkHalSerial* serial_ports[VelkHalSerialIdMax];

// Crashes instead of returning NULL, so callers use the result, and handle->id as an index,
// without further tests. The unsigned cast makes a negative id fail the range check too.
static VelkHalSerial* serial_get(VelkHalSerialHandle* handle) {
    if(!handle) velk_crash("Serial: handle is NULL");
    velk_check((uint32_t)handle->id < VelkHalSerialIdMax);
    VelkHalSerial* serial = serial_ports[handle->id];
    if(!serial) velk_crash("Serial: handle is not initialized");
    return serial;
}

static uint32_t serial_read(VelkHalSerial* serial, ChipUsartReg reg) {
    return chip_usart_read(serial->periph_ptr, reg);
}

static void serial_write(VelkHalSerial* serial, ChipUsartReg reg, uint32_t value) {
    chip_usart_write(serial->periph_ptr, reg, value);
}

// Clears first, then sets, so a bit given in both masks ends up set. Callers pass the whole field
// as `clear` and its new value as `set`, which keeps old field bits from mixing with new ones. The
// read and the write are separate steps; code that shares a register with an interrupt needs a
// critical section around them.
static void serial_modify(VelkHalSerial* serial, ChipUsartReg reg, uint32_t clear, uint32_t set) {
    serial_write(serial, reg, (serial_read(serial, reg) & ~clear) | set);
}

// Waits until (ISR & mask) == value; the hardware answers within a few clock cycles.
static void serial_wait_isr(VelkHalSerial* serial, uint32_t mask, uint32_t value) {
    VelkHalDeadline deadline = velk_hal_deadline_start_us(SERIAL_WAIT_US);
    while((serial_read(serial, ChipUsartRegIsr) & mask) != value) {
        velk_check(!velk_hal_deadline_expired(&deadline));
    }
}

// Collects the acknowledge flags to expect for the directions that are switched on. A disabled
// direction never acknowledges, so waiting for it would run into the time limit. With both off the
// result is 0 and the wait ends at once.
static uint32_t serial_ack_bits(VelkHalSerial* serial) {
    uint32_t cr1 = serial_read(serial, ChipUsartRegCr1);
    uint32_t bits = 0;
    if(cr1 & CHIP_USART_CR1_TE) bits |= CHIP_USART_ISR_TEACK;
    if(cr1 & CHIP_USART_CR1_RE) bits |= CHIP_USART_ISR_REACK;
    return bits;
}

// ---- Configuration ------------------------------------------------------------------------------

bool velk_hal_serial_is_baud_rate_supported(uint32_t baud) {
    // The lower bound also keeps zero out of the divisions by `baud`.
    return baud >= 10u && baud <= 20000000u;
}

// Prescaler register value for d = clock / baud >> (16 or 15).
static uint32_t serial_prescaler_index(uint32_t d) {
    // For d up to 255 this picks the smallest available division that brings clock / baud below
    // 65536, the range of the 16-bit divisor register. With 64 MHz and 300 baud, clock / baud is
    // 213333, d is 3, and /4 leaves 16 MHz and a divisor of 53333.
    if(d == 0) return 0; // /1
    if(d == 1) return 1; // /2
    if(d <= 3) return 2; // /4
    if(d <= 5) return 3; // /6
    if(d <= 7) return 4; // /8
    if(d <= 9) return 5; // /10
    if(d <= 11) return 6; // /12
    if(d <= 15) return 7; // /16
    if(d <= 31) return 8; // /32
    if(d <= 63) return 9; // /64
    if(d <= 127) return 10; // /128
    return 11; // /256
}

// Indexed by the prescaler register value, so it must stay in step with the indexes returned by
// serial_prescaler_index.
static const uint32_t serial_prescaler_div[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};

void velk_hal_serial_set_baud_rate(VelkHalSerialHandle* handle, uint32_t baud) {
    VelkHalSerial* serial = serial_get(handle);
    velk_check(velk_hal_serial_is_baud_rate_supported(baud));
    bool over8 = baud > SERIAL_OVER8_ABOVE;
    uint32_t clock = velk_hal_clock_get_core_freq();
    // With 8-fold oversampling the divisor is doubled, hence the shift by 15 instead of 16. At
    // speeds above 10 Mbaud the shifted value is 0 for any 32-bit clock, so the prescaler is then
    // /1.
    uint32_t presc = serial_prescaler_index((clock / baud) >> (over8 ? 15 : 16));
    uint32_t prescaled = clock / serial_prescaler_div[presc];
    uint32_t brr;
    if(over8) {
        // Adding half of `baud` rounds to the nearest divisor, and 64 bits keep the doubled clock
        // from overflowing.
        uint32_t div = (uint32_t)(((uint64_t)prescaled * 2u + baud / 2u) / baud);
        // In this mode the low four bits of the divisor are stored shifted right by one, with bit
        // 3 left clear. 280 MHz at 12 Mbaud gives 47 (0x2F), stored as 0x27; the lowest bit is
        // lost.
        brr = (div & 0xFFF0u) | ((div & 0x000Fu) >> 1);
    } else {
        // Rounded to nearest: 64 MHz at 115200 baud gives 556.
        brr = (uint32_t)(((uint64_t)prescaled + baud / 2u) / baud);
    }

    // The divisor, prescaler and oversampling only take writes while the port is off.
    bool enabled = velk_hal_serial_is_enabled(handle);
    // A port that was off stays off, which lets init go through all setters before it starts the
    // port once.
    if(enabled) velk_hal_serial_suspend(handle);
    serial_modify(serial, ChipUsartRegCr1, CHIP_USART_CR1_OVER8, over8 ? CHIP_USART_CR1_OVER8 : 0);
    serial_write(serial, ChipUsartRegPresc, presc);
    serial_write(serial, ChipUsartRegBrr, brr & 0xFFFFu);
    if(enabled) velk_hal_serial_resume(handle);
}

// Works the speed back from the registers, so it returns what the port really runs at, not the
// value asked for: a divisor of 556 at 64 MHz reads as 115107, not 115200.
uint32_t velk_hal_serial_get_baud_rate(VelkHalSerialHandle* handle) {
    VelkHalSerial* serial = serial_get(handle);
    uint32_t brr = serial_read(serial, ChipUsartRegBrr);
    // No divisor has been set yet; this also avoids dividing by zero.
    if(brr == 0) return 0;
    uint32_t presc = serial_read(serial, ChipUsartRegPresc);
    // Register values above 11 count as /256, which keeps the index inside the table.
    uint32_t prescaled = velk_hal_clock_get_core_freq() / serial_prescaler_div[presc < 12 ? presc : 11];
    if(serial_read(serial, ChipUsartRegCr1) & CHIP_USART_CR1_OVER8) {
        // Undoes the shift made when the divisor was stored. The lost lowest bit comes back as 0,
        // so 0x27 reads as 46 where 47 was computed.
        uint32_t div = (brr & 0xFFF0u) | ((brr & 0x7u) << 1);
        return div ? (uint32_t)((uint64_t)prescaled * 2u / div) : 0;
    }
    return prescaled / brr;
}

// Bytes already handed to the transmitter go out before the port stops (at most the FIFO and the
// shift register): a reply written just before a speed change, or the last log line before the
// console port changes hands, stays whole.
static void serial_finish_tx(VelkHalSerial* serial) {
    if(serial_read(serial, ChipUsartRegCr1) & CHIP_USART_CR1_UE)
        chip_usart_poll(serial->periph_ptr, CHIP_USART_ISR_TC);
}

// Drains the transmitter, clears the enable bit, then waits until both acknowledge flags have
// dropped, so that registers locked while the port runs can be written on return.
void velk_hal_serial_suspend(VelkHalSerialHandle* handle) {
    VelkHalSerial* serial = serial_get(handle);
    serial_finish_tx(serial);
    serial_modify(serial, ChipUsartRegCr1, CHIP_USART_CR1_UE, 0);
    serial_wait_isr(serial, CHIP_USART_ISR_TEACK | CHIP_USART_ISR_REACK, 0);
}

// Returns only after each enabled direction has acknowledged, so the port can send and receive
// right away.
void velk_hal_serial_resume(VelkHalSerialHandle* handle) {
    VelkHalSerial* serial = serial_get(handle);
    serial_modify(serial, ChipUsartRegCr1, 0, CHIP_USART_CR1_UE);
    uint32_t bits = serial_ack_bits(serial);
    serial_wait_isr(serial, bits, bits);
}

bool velk_hal_serial_is_enabled(VelkHalSerialHandle* handle) {
    VelkHalSerial* serial = serial_get(handle);
    return (serial_read(serial, ChipUsartRegCr1) & CHIP_USART_CR1_UE) != 0;
}

void velk_hal_serial_set_config(VelkHalSerialHandle* handle, VelkHalSerialConfigDataBits data_bits,
                                VelkHalSerialConfigParity parity,
                                VelkHalSerialConfigStopBits stop_bits) {
    VelkHalSerial* serial = serial_get(handle);
    uint32_t word;
    switch(data_bits) {
    // The word length counts the parity bit: 8 bits with parity carry 7 bits of data. M1 alone
    // means 7 bits, M0 alone 9, neither 8.
    case VelkHalSerialConfigDataBits7: word = CHIP_USART_CR1_M1; break;
    case VelkHalSerialConfigDataBits8: word = 0; break;
    case VelkHalSerialConfigDataBits9: word = CHIP_USART_CR1_M0; break;
    default: velk_crash("Serial: Invalid data bits");
    }
    uint32_t par;
    switch(parity) {
    case VelkHalSerialConfigParityNone: par = 0; break;
    case VelkHalSerialConfigParityEven: par = CHIP_USART_CR1_PCE; break;
    case VelkHalSerialConfigParityOdd: par = CHIP_USART_CR1_PCE | CHIP_USART_CR1_PS; break;
    default: velk_crash("Serial: Invalid parity");
    }
    uint32_t stop;
    switch(stop_bits) {
    // The register codes do not follow the length: 0 is one stop bit, 1 a half, 2 two, 3 one and a
    // half.
    case VelkHalSerialConfigStopBits0_5: stop = 1; break;
    case VelkHalSerialConfigStopBits1: stop = 0; break;
    case VelkHalSerialConfigStopBits1_5: stop = 3; break;
    case VelkHalSerialConfigStopBits2: stop = 2; break;
    default: velk_crash("Serial: Invalid stop bits");
    }
    // All three arguments are decoded by now, so an invalid one crashes before the port is stopped
    // or half configured.
    bool enabled = velk_hal_serial_is_enabled(handle);
    if(enabled) velk_hal_serial_suspend(handle);
    serial_modify(serial, ChipUsartRegCr1,
                  CHIP_USART_CR1_M0 | CHIP_USART_CR1_M1 | CHIP_USART_CR1_PCE | CHIP_USART_CR1_PS,
                  word | par);
    serial_modify(serial, ChipUsartRegCr2, CHIP_USART_CR2_STOP_MASK, stop << CHIP_USART_CR2_STOP_SHIFT);
    if(enabled) velk_hal_serial_resume(handle);
}

void velk_hal_serial_set_transfer_direction(VelkHalSerialHandle* handle,
                                            VelkHalSerialDirection direction) {
    VelkHalSerial* serial = serial_get(handle);
    uint32_t bits;
    switch(direction) {
    case VelkHalSerialDirectionNone: bits = 0; break;
    case VelkHalSerialDirectionTx: bits = CHIP_USART_CR1_TE; break;
    case VelkHalSerialDirectionRx: bits = CHIP_USART_CR1_RE; break;
    case VelkHalSerialDirectionTxRx: bits = CHIP_USART_CR1_TE | CHIP_USART_CR1_RE; break;
    default: velk_crash("Serial: Invalid transfer direction");
    }
    bool enabled = velk_hal_serial_is_enabled(handle);
    if(enabled) velk_hal_serial_suspend(handle);
    // The pins change over while the port is stopped. A direction that is off has its pin returned
    // to analog, and unwired ports only get their enable bits changed.
    const VelkHalSerialResources* res = &velk_hal_serial_resources[handle->id];
    serial_pin(res->tx, bits & CHIP_USART_CR1_TE, GpioPullNo, res->alt_fn);
    // The pull-up holds an undriven line at the idle level; a floating one could look like start
    // bits.
    serial_pin(res->rx, bits & CHIP_USART_CR1_RE, GpioPullUp, res->alt_fn);
    serial_modify(serial, ChipUsartRegCr1, CHIP_USART_CR1_TE | CHIP_USART_CR1_RE, bits);
    if(enabled) velk_hal_serial_resume(handle);
}

void velk_hal_serial_set_hw_flow_control(VelkHalSerialHandle* handle,
                                         VelkHalSerialHwFlowControl mode) {
    VelkHalSerial* serial = serial_get(handle);
    velk_check((uint32_t)mode <= VelkHalSerialHwFlowControlRtsCts);
    // Ports without both lines ignore the request silently, whatever the mode.
    if(!velk_hal_serial_resources[handle->id].has_flow_control) return;
    uint32_t bits = 0;
    if(mode & VelkHalSerialHwFlowControlRts) bits |= CHIP_USART_CR3_RTSE;
    if(mode & VelkHalSerialHwFlowControlCts) bits |= CHIP_USART_CR3_CTSE;
    bool enabled = velk_hal_serial_is_enabled(handle);
    if(enabled) velk_hal_serial_suspend(handle);
    serial_modify(serial, ChipUsartRegCr3, CHIP_USART_CR3_RTSE | CHIP_USART_CR3_CTSE, bits);
    if(enabled) velk_hal_serial_resume(handle);
}

// ---- Life cycle ---------------------------------------------------------------------------------

void velk_hal_serial_init(VelkHalSerialHandle* handle, uint32_t baud) {
    if(!handle) velk_crash("Serial: handle is NULL");
    if((uint32_t)handle->id >= VelkHalSerialIdMax) velk_crash("Invalid serial id");
    // A second init without a deinit in between fails here instead of overwriting the slot and
    // leaking the first state.
    velk_check(serial_ports[handle->id] == NULL);

    VelkHalSerial* serial = (VelkHalSerial*)velk_malloc(sizeof(VelkHalSerial));
    serial->handle = handle;
    serial->periph_ptr = velk_hal_serial_resources[handle->id].periph;
    // Must be filled before the setters below, since they find the state through serial_get.
    serial_ports[handle->id] = serial;

    // The baud arithmetic uses velk_hal_clock_get_core_freq, so the source chosen here has to run
    // at that frequency. The bus clock comes next, before the first register access.
    chip_rcc_set_usart_clock((uint32_t)serial->periph_ptr, ChipRccUsartClockSysclk);
    velk_hal_bus_enable(velk_hal_serial_resources[handle->id].bus);
    // Leaves the port disabled, so the setters below write their registers without stopping and
    // starting it each time.
    serial_write(serial, ChipUsartRegCr1, 0);

    velk_hal_serial_set_transfer_direction(handle, VelkHalSerialDirectionTxRx);
    velk_hal_serial_set_config(handle, VelkHalSerialConfigDataBits8, VelkHalSerialConfigParityNone,
                               VelkHalSerialConfigStopBits1);
    velk_hal_serial_set_baud_rate(handle, baud);
    velk_hal_serial_set_hw_flow_control(handle, VelkHalSerialHwFlowControlNone);
    // FIFO mode, both thresholds at one eighth (the lowest).
    serial_modify(serial, ChipUsartRegCr1, 0, CHIP_USART_CR1_FIFOEN);
    // Clears both 3-bit threshold fields to code 0. Like the FIFO switch above, this has to be
    // done before the port is enabled.
    serial_modify(serial, ChipUsartRegCr3, (7u << CHIP_USART_CR3_TXFTCFG_SHIFT) | (7u << CHIP_USART_CR3_RXFTCFG_SHIFT), 0);

    velk_hal_serial_resume(handle);
    velk_hal_serial_clear(handle, VelkHalSerialDirectionTxRx);
}

// Tolerates a NULL handle or a bad id, unlike serial_get. The tests run in this order so that the
// table is indexed only with a valid id.
bool velk_hal_serial_is_initialized(VelkHalSerialHandle* handle) {
    return handle && (uint32_t)handle->id < VelkHalSerialIdMax && serial_ports[handle->id] != NULL;
}

void velk_hal_serial_deinit(VelkHalSerialHandle* handle) {
    if(!velk_hal_serial_is_initialized(handle)) return;
    VelkHalSerial* serial = serial_ports[handle->id];
    // A port that still receives by interrupt gives its interrupt back first, so that the slot
    // neither points at freed state nor blocks the next owner.
    if(serial->async_rx) velk_hal_serial_async_rx_stop(handle);
    serial_finish_tx(serial);
    serial_modify(serial, ChipUsartRegCr1, CHIP_USART_CR1_UE, 0);
    // Returns the pins to analog. It needs both the table slot and the register clock, so it comes
    // before the bus is switched off and the slot is emptied.
    velk_hal_serial_set_transfer_direction(handle, VelkHalSerialDirectionNone);
    velk_hal_bus_disable(velk_hal_serial_resources[handle->id].bus);
    // Emptied before the memory is freed, so that no lookup finds freed state.
    serial_ports[handle->id] = NULL;
    velk_free(serial);
}

// ---- Transfer -----------------------------------------------------------------------------------

size_t velk_hal_serial_tx(VelkHalSerialHandle* handle, const uint8_t* data, size_t size,
                          uint32_t timeout_ms) {
    VelkHalSerial* serial = serial_get(handle);
    velk_check(data);
    velk_check(size);
    bool forever = timeout_ms == SERIAL_TIMEOUT_FOREVER;
    VelkHalDeadline deadline = {0, 0, 0};
    // Widened to 64 bits because timeouts above 4294967 ms would overflow 32 bits once turned into
    // microseconds.
    if(!forever) deadline = velk_hal_deadline_start_us((uint64_t)timeout_ms * 1000u);
    size_t written = 0;
    while(written < size) {
        if(!forever && velk_hal_deadline_expired(&deadline)) break;
        // No room in the FIFO yet: go round again, which also checks the deadline.
        if(!chip_usart_poll(serial->periph_ptr, CHIP_USART_ISR_TXFNF)) continue;
        // Checked again because the poll itself takes time; no byte is queued once the deadline
        // has passed.
        if(!forever && velk_hal_deadline_expired(&deadline)) break;
        serial_write(serial, ChipUsartRegTdr, data[written++]);
    }
    // Counts bytes handed to the FIFO, which may still be on their way out. A result below `size`
    // means the timeout struck, and the caller can go on from data + written.
    return written;
}

bool velk_hal_serial_rx_available(VelkHalSerialHandle* handle) {
    VelkHalSerial* serial = serial_get(handle);
    return (serial_read(serial, ChipUsartRegIsr) & CHIP_USART_ISR_RXFNE) != 0;
}

// Takes one entry from the receive FIFO without waiting, so call it after
// velk_hal_serial_rx_available returned true. With 9 data bits the top bit is dropped.
uint8_t velk_hal_serial_rx(VelkHalSerialHandle* handle) {
    VelkHalSerial* serial = serial_get(handle);
    return (uint8_t)serial_read(serial, ChipUsartRegRdr);
}

void velk_hal_serial_clear(VelkHalSerialHandle* handle, VelkHalSerialDirection direction) {
    VelkHalSerial* serial = serial_get(handle);
    if(direction & VelkHalSerialDirectionTx) {
        // Queued bytes are thrown away, not sent; use suspend where they have to go out.
        serial_write(serial, ChipUsartRegRqr, CHIP_USART_RQR_TXFRQ);
        while(!chip_usart_poll(serial->periph_ptr, CHIP_USART_ISR_TXFE)) {
        }
    }
    if(direction & VelkHalSerialDirectionRx) {
        serial_write(serial, ChipUsartRegRqr, CHIP_USART_RQR_RXFRQ);
        serial_wait_isr(serial, CHIP_USART_ISR_RXFNE, 0);
    }
}

// ---- Interrupt-driven receive -------------------------------------------------------------------

static void serial_irq(void* context) {
    VelkHalSerial* serial = (VelkHalSerial*)context;
    uint32_t event = 0;
    // Read once, so that data and errors seen together reach the callback as one combined event.
    uint32_t isr = serial_read(serial, ChipUsartRegIsr);
    if(isr & CHIP_USART_ISR_RXFNE) event |= VelkHalSerialRxEventData;
    if(isr & CHIP_USART_ISR_FE) {
        // Error flags stay set until cleared through this register, and an enabled one would raise
        // the interrupt again at once.
        serial_write(serial, ChipUsartRegIcr, CHIP_USART_ICR_FECF);
        event |= VelkHalSerialRxEventFrameError;
    }
    if(isr & CHIP_USART_ISR_NE) {
        serial_write(serial, ChipUsartRegIcr, CHIP_USART_ICR_NECF);
        event |= VelkHalSerialRxEventNoiseError;
    }
    if(isr & CHIP_USART_ISR_PE) {
        serial_write(serial, ChipUsartRegIcr, CHIP_USART_ICR_PECF);
        event |= VelkHalSerialRxEventParityError;
    }
    if(isr & CHIP_USART_ISR_ORE) {
        serial_write(serial, ChipUsartRegIcr, CHIP_USART_ICR_ORECF);
        event |= VelkHalSerialRxEventOverrunError;
    }
    // The data flag is not cleared here: it drops only when the FIFO has been emptied. The
    // callback therefore has to read with velk_hal_serial_rx until nothing is available, or the
    // interrupt fires again. It runs in interrupt context and must not block.
    if(serial->rx_callback)
        serial->rx_callback(serial->handle, (VelkHalSerialRxEvent)event, serial->rx_callback_context);
}

// Callback and context are stored in two steps, so set them before starting interrupt reception;
// the handler then sees a matching pair.
void velk_hal_serial_set_rx_callback(VelkHalSerialHandle* handle, VelkHalSerialRxCallback callback,
                                     void* context) {
    VelkHalSerial* serial = serial_get(handle);
    serial->rx_callback = callback;
    serial->rx_callback_context = context;
}

void velk_hal_serial_async_rx_start(VelkHalSerialHandle* handle, bool report_errors) {
    VelkHalSerial* serial = serial_get(handle);
    __VelkCriticalInfo critical = __velk_critical_enter();
    // The handler goes in before its interrupt source is enabled, so the first byte already finds
    // it.
    velk_hal_interrupt_set_isr(velk_hal_serial_resources[handle->id].interrupt_id, serial_irq, serial);
    serial->async_rx = true;
    serial_modify(serial, ChipUsartRegCr1, 0, CHIP_USART_CR1_RXNEIE);
    // Lets an error raise the interrupt by itself. Without it, errors are still reported along
    // with the data that triggers the handler.
    if(report_errors) serial_modify(serial, ChipUsartRegCr3, 0, CHIP_USART_CR3_EIE);
    __velk_critical_exit(critical);
}

void velk_hal_serial_async_rx_stop(VelkHalSerialHandle* handle) {
    VelkHalSerial* serial = serial_get(handle);
    __VelkCriticalInfo critical = __velk_critical_enter();
    // Reverse order of the start: first the sources go off, then the handler is removed.
    serial_modify(serial, ChipUsartRegCr1, CHIP_USART_CR1_RXNEIE, 0);
    serial_modify(serial, ChipUsartRegCr3, CHIP_USART_CR3_EIE, 0);
    // Stopping a port that was never started leaves the interrupt slot alone.
    if(serial->async_rx)
        velk_hal_interrupt_set_isr(velk_hal_serial_resources[handle->id].interrupt_id, NULL, NULL);
    serial->async_rx = false;
    __velk_critical_exit(critical);
}

// ---- Automatic baud detection -------------------------------------------------------------------

bool velk_hal_serial_set_auto_baud_rate(VelkHalSerialHandle* handle,
                                        VelkHalSerialAutoBaudRateMode mode, uint32_t timeout_ms) {
    VelkHalSerial* serial = serial_get(handle);
    velk_check((uint32_t)mode <= VelkHalSerialAutoBaudRateMode0x55Frame);
    bool enabled = velk_hal_serial_is_enabled(handle);
    if(enabled) velk_hal_serial_suspend(handle);
    serial_modify(serial, ChipUsartRegCr2, CHIP_USART_CR2_ABRMODE_MASK,
                  ((uint32_t)mode << CHIP_USART_CR2_ABRMODE_SHIFT) | CHIP_USART_CR2_ABREN);
    // Unconditional, since the measurement needs a running port: one that was off before the call
    // is on afterwards.
    velk_hal_serial_resume(handle);
    // Drops the result of an earlier measurement and asks for a new one on the next received
    // frame, so it has to come before the polling.
    serial_write(serial, ChipUsartRegRqr, CHIP_USART_RQR_ABRRQ);

    VelkHalDeadline deadline = velk_hal_deadline_start_us((uint64_t)timeout_ms * 1000u);
    while(!velk_hal_deadline_expired(&deadline)) {
        if(chip_usart_poll(serial->periph_ptr, CHIP_USART_ISR_ABRF)) {
            // The measurement has ended; the error flag tells whether it failed. On success the
            // hardware has put the divisor in the baud register, where
            // velk_hal_serial_get_baud_rate reads it.
            return (serial_read(serial, ChipUsartRegIsr) & CHIP_USART_ISR_ABRE) == 0;
        }
        // Gives other threads time during the wait, but only where switching is possible: not
        // before the kernel runs, in an interrupt or with interrupts masked.
        if(velk_kernel_is_running() && !velk_kernel_is_irq_or_masked()) velk_thread_yield();
    }
    return true;
}
