// The I2C transfer engine: acquire/release and polled transactions in chunks of at most 255
// bytes (reload mode between chunks).
#include <hal/velk_hal_i2c.h>

#include <port/chip/chip_i2c.h>
#include <core/check.h>
#include <lib/toolbox/timers.h>

// The byte count field of CR2 is 8 bits wide, so one write can announce at most 255 bytes.
#define I2C_CHUNK_MAX 255u

// The lock comes first because it guards current_handle. The bus callback then runs before the
// handle callback, so the peripheral is powered up before the handle writes its registers.
void velk_hal_i2c_acquire(VelkHalI2cBusHandle* handle) {
    velk_check(handle && handle->bus);
    VelkHalI2cBus* bus = handle->bus;
    bus->callback(bus, VelkHalI2cBusEventLock);
    velk_check(bus->current_handle == NULL);
    bus->current_handle = handle;
    bus->callback(bus, VelkHalI2cBusEventActivate);
    handle->callback(handle, VelkHalI2cBusHandleEventActivate);
}

// Undoes acquire in reverse: the handle shuts down while the bus is still active, and
// current_handle is cleared before unlocking so that the next owner finds it NULL.
void velk_hal_i2c_release(VelkHalI2cBusHandle* handle) {
    velk_check(handle && handle->bus);
    VelkHalI2cBus* bus = handle->bus;
    velk_check(bus->current_handle == handle);
    handle->callback(handle, VelkHalI2cBusHandleEventDeactivate);
    bus->callback(bus, VelkHalI2cBusEventDeactivate);
    bus->current_handle = NULL;
    bus->callback(bus, VelkHalI2cBusEventUnlock);
}

static uint32_t i2c_isr(void) {
    return chip_i2c1_read(ChipI2cRegIsr);
}

// A stop seen while neither TC nor TCR is up: the controller ended the transfer itself, which is
// what a target's not-acknowledge leads to.
static bool i2c_aborted(uint32_t isr) {
    return (isr & CHIP_I2C_ISR_STOPF) && !(isr & (CHIP_I2C_ISR_TC | CHIP_I2C_ISR_TCR));
}

// Builds the part of CR2 that stays the same for the whole transaction; the byte count and end
// mode are added per chunk. Resume sets no start bit, so the transfer carries on where a paused
// one left off. A ten-bit read after a restart sends only the address header, since the target was
// already selected in full by the preceding write.
static uint32_t i2c_start_bits(uint16_t address, bool ten_bit, VelkHalI2cBegin begin, bool read) {
    uint32_t bits = address & CHIP_I2C_CR2_SADD_MASK;
    if(ten_bit) bits |= CHIP_I2C_CR2_ADD10;
    if(read) bits |= CHIP_I2C_CR2_RD_WRN;
    if(begin == VelkHalI2cBeginStart) bits |= CHIP_I2C_CR2_START;
    if(begin == VelkHalI2cBeginRestart) {
        bits |= CHIP_I2C_CR2_START;
        if(read && ten_bit) bits |= CHIP_I2C_CR2_HEAD10R;
    }
    return bits;
}

// Any one of the given flags ends the wait. The flags are polled before the timer, so a flag that
// is already up counts even if the deadline has just passed.
static bool i2c_wait_flags(uint32_t flags, PreciseTimer timer) {
    while(!(i2c_isr() & flags)) {
        if(precise_timer_is_expired(timer)) return false;
    }
    return true;
}

// Moves one chunk byte by byte; true when no byte remains.
static bool i2c_move_chunk(uint8_t* data, size_t size, bool read, PreciseTimer timer) {
    // An empty chunk skips the loop and returns true at once, which leaves the outcome to the
    // end-flag wait and the not-acknowledge test in i2c_transaction.
    size_t done = 0;
    while(done < size) {
        if(precise_timer_is_expired(timer)) break;
        uint32_t isr = i2c_isr();
        if(i2c_aborted(isr)) break;
        if(read && (isr & CHIP_I2C_ISR_RXNE)) {
            data[done++] = (uint8_t)chip_i2c1_read(ChipI2cRegRxdr);
        } else if(!read && (isr & CHIP_I2C_ISR_TXIS)) {
            chip_i2c1_write(ChipI2cRegTxdr, data[done++]);
        }
    }
    return done == size;
}

static bool i2c_transaction(uint16_t address, bool ten_bit, uint8_t* data, size_t size, VelkHalI2cBegin begin,
                            VelkHalI2cEnd end, bool read, PreciseTimer timer) {
    uint32_t start = i2c_start_bits(address, ten_bit, begin, read);
    // A not-acknowledge left over from an earlier transfer must not decide this one.
    chip_i2c1_write(ChipI2cRegIcr, CHIP_I2C_ICR_NACKCF);
    if(begin == VelkHalI2cBeginStart) {
        // Only a fresh start waits for an idle bus. With restart or resume this controller still
        // holds the bus from the previous part, so the busy flag would stay up until the deadline.
        while(i2c_isr() & CHIP_I2C_ISR_BUSY) {
            if(precise_timer_is_expired(timer)) return false;
        }
    }
    size_t remaining = size;
    bool first = true;
    bool ok = true;
    // The body runs at least once, so a transaction of size 0 still puts the address on the bus
    // and reports whether a target acknowledged it.
    do {
        // Splits the data greedily: 600 bytes go as 255, 255 and 90, while exactly 255 bytes go as
        // one chunk. Only the last chunk gets the caller's end condition; the earlier ones pause.
        size_t chunk = remaining >= I2C_CHUNK_MAX + 1 ? I2C_CHUNK_MAX : remaining;
        VelkHalI2cEnd chunk_end = chunk < remaining ? VelkHalI2cEndPause : end;
        // Later chunks drop the start bits, since setting them again would put a repeated start in
        // the middle of the data.
        uint32_t cr2 = (start & ~(first ? 0u : (CHIP_I2C_CR2_START | CHIP_I2C_CR2_HEAD10R))) |
                       ((uint32_t)chunk << CHIP_I2C_CR2_NBYTES_SHIFT);
        // Stop lets the controller end the transfer by itself, and pause keeps it open for another
        // byte count. Await-restart sets neither bit, so the controller holds the bus after the
        // last byte until the next start.
        if(chunk_end == VelkHalI2cEndStop) cr2 |= CHIP_I2C_CR2_AUTOEND;
        if(chunk_end == VelkHalI2cEndPause) cr2 |= CHIP_I2C_CR2_RELOAD;
        chip_i2c1_write(ChipI2cRegCr2, cr2);
        first = false;
        ok = i2c_move_chunk(data, chunk, read, timer);
        if(ok) {
            // The flag to wait for follows from the end mode: STOPF after an automatic stop, TCR
            // after a reload chunk, TC when the bus is held for a restart.
            uint32_t want = chunk_end == VelkHalI2cEndStop ? CHIP_I2C_ISR_STOPF : (CHIP_I2C_ISR_TC | CHIP_I2C_ISR_TCR);
            ok = i2c_wait_flags(want, timer);
        }
        // Cleared after failures too, because a stop flag left up would make the next transfer
        // look aborted in i2c_aborted.
        chip_i2c1_write(ChipI2cRegIcr, CHIP_I2C_ICR_STOPCF);
        data += chunk;
        remaining -= chunk;
    } while(ok && remaining > 0);
    // A target that did not acknowledge its address or the last byte still lets the transfer
    // reach its end condition: that is no success.
    if(i2c_isr() & CHIP_I2C_ISR_NACKF) {
        chip_i2c1_write(ChipI2cRegIcr, CHIP_I2C_ICR_NACKCF);
        ok = false;
    }
    return ok;
}

// Stops the system unless the handle is the one that acquired the bus; the transfers use the
// peripheral as that handle configured it.
static void i2c_check_current(VelkHalI2cBusHandle* handle) {
    velk_check(handle && handle->bus && handle->bus->current_handle == handle);
}

bool velk_hal_i2c_tx_ext(VelkHalI2cBusHandle* handle, uint16_t address, bool ten_bit, const uint8_t* data,
                         size_t size, VelkHalI2cBegin begin, VelkHalI2cEnd end, uint32_t timeout) {
    i2c_check_current(handle);
    velk_check(data || size == 0);
    // The engine only reads the buffer when writing.
    return i2c_transaction(address, ten_bit, (uint8_t*)data, size, begin, end, false,
                           precise_timer_create(timeout * 1000));
}

bool velk_hal_i2c_rx_ext(VelkHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data, size_t size,
                         VelkHalI2cBegin begin, VelkHalI2cEnd end, uint32_t timeout) {
    i2c_check_current(handle);
    velk_check(data || size == 0);
    // The timer is created once, before the bus wait, and covers all chunks. Milliseconds become
    // microseconds in 32-bit arithmetic: 50 gives 50000, and values above 4294967 would wrap.
    return i2c_transaction(address, ten_bit, data, size, begin, end, true, precise_timer_create(timeout * 1000));
}

bool velk_hal_i2c_tx(VelkHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size, uint32_t timeout) {
    velk_check(timeout != 0);
    return velk_hal_i2c_tx_ext(handle, address, false, data, size, VelkHalI2cBeginStart, VelkHalI2cEndStop, timeout);
}

bool velk_hal_i2c_trx(VelkHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data, size_t tx_size,
                      uint8_t* rx_data, size_t rx_size, uint32_t timeout) {
    // A failed write returns before the read, leaving rx_data untouched. As each half has its own
    // deadline, the call can take about twice the timeout.
    if(!velk_hal_i2c_tx(handle, address, tx_data, tx_size, timeout)) return false;
    return velk_hal_i2c_rx_ext(handle, address, false, rx_data, rx_size, VelkHalI2cBeginStart, VelkHalI2cEndStop,
                               timeout);
}

bool velk_hal_i2c_read_reg_8(VelkHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t reg_addr, uint8_t* data,
                             uint32_t timeout) {
    velk_check(handle);
    // Writes the register number, then reads one byte back. Pointing at the parameter is fine
    // because the polled transfer finishes before this function returns.
    return velk_hal_i2c_trx(handle, i2c_addr, &reg_addr, 1, data, 1, timeout);
}

bool velk_hal_i2c_read_mem(VelkHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t mem_addr, uint8_t* data, size_t len,
                           uint32_t timeout) {
    velk_check(handle);
    // Only the first address is sent, so reading several bytes relies on the device advancing its
    // address after each one.
    return velk_hal_i2c_trx(handle, i2c_addr, &mem_addr, 1, data, len, timeout);
}

bool velk_hal_i2c_write_reg_8(VelkHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t reg_addr, uint8_t data,
                              uint32_t timeout) {
    velk_check(handle);
    // Register number and value share one buffer so that they travel in a single transfer, with no
    // stop between them.
    uint8_t tx[2] = {reg_addr, data};
    return velk_hal_i2c_tx(handle, i2c_addr, tx, sizeof(tx), timeout);
}

bool velk_hal_i2c_write_reg_16(VelkHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t reg_addr, uint16_t data,
                               uint32_t timeout) {
    velk_check(handle);
    // For data 0x1234 the bytes after the register number are 0x12 and 0x34.
    uint8_t tx[3] = {reg_addr, (uint8_t)(data >> 8), (uint8_t)(data & 0xFF)};
    return velk_hal_i2c_tx(handle, i2c_addr, tx, sizeof(tx), timeout);
}
