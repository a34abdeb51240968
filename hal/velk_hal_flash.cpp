// Internal flash: geometry from the flash-size word, page erase, page programming by bursts and
// quad-words, and the option-bit fix-up at start.
#include <hal/velk_hal_flash.h>

#include <core/check.h>
#include <core/critical.h>
#include <hal/velk_hal_deadline.h>

#include <port/chip/chip_memory.h>
#include <port/chip/flash_ctrl.h>

#include <string.h>

#define FLASH_ERROR_MASK 0xFAu // OPERR, PROGERR, WRPERR, PGAERR, SIZERR, PGSERR
#define FLASH_ERASE_ERROR_MASK 0x92u // OPERR, WRPERR, PGSERR
#define FLASH_CLEAR_ALL 0xFBu // the error flags and EOP
#define FLASH_OPTR_FIXUP_BIT (1u << 28)

// Upper bounds that end in a crash, not a returned error: 1 s for ordinary waits, 3 s for a page
// erase.
#define FLASH_TIMEOUT_US 1000000u
#define FLASH_ERASE_TIMEOUT_US 3000000u

// The flash-size word in KiB; 0 and 0xFFFF (not programmed) stand for the largest part, 4 MiB.
static uint16_t flash_size_kib(void) {
    const volatile uint16_t* word = (const volatile uint16_t*)chip_memory_map(CHIP_FLASH_SIZE_WORD, 2);
    velk_check(word);
    return *word;
}

static bool flash_size_word_blank(uint16_t kib) { return kib == 0 || kib == 0xFFFF; }

size_t velk_hal_flash_get_base(void) { return VELK_HAL_FLASH_BASE; }

size_t velk_hal_flash_get_page_size(void) { return VELK_HAL_FLASH_PAGE_SIZE; }

size_t velk_hal_flash_get_size(void) {
    uint16_t kib = flash_size_kib();
    if(flash_size_word_blank(kib)) return 4u * 1024u * 1024u;
    // Rounds down to whole 16 KiB steps, which is two pages, so the flash always splits into two
    // equal banks of whole pages. A word of 2050 gives 2050 / 16 = 128 steps, or 2 MiB; a word
    // below 16 gives 0.
    return (size_t)(kib / 16u) * 16384u;
}

const void* velk_hal_flash_get_free_end_address(void) {
    return (const void*)(uintptr_t)(VELK_HAL_FLASH_BASE + velk_hal_flash_get_size());
}

// With 512 pages at most on the 4 MiB part, the result fits int16_t. Any address inside a page
// gives that page: 0x08002010 is 0x2010 past the base and gives 1.
int16_t velk_hal_flash_get_page_number(size_t address) {
    if(address < VELK_HAL_FLASH_BASE || address >= VELK_HAL_FLASH_BASE + velk_hal_flash_get_size()) return -1;
    return (int16_t)((address - VELK_HAL_FLASH_BASE) / VELK_HAL_FLASH_PAGE_SIZE);
}

uint32_t velk_hal_flash_get_page_count(void) {
    return (uint32_t)(velk_hal_flash_get_size() / VELK_HAL_FLASH_PAGE_SIZE);
}

uint32_t velk_hal_flash_get_pages_per_bank(void) { return velk_hal_flash_get_page_count() / 2u; }

uint32_t velk_hal_flash_otp_get_block_address(VelkHalFlashOtpBlock block) {
    switch(block) {
    case VelkHalOtpBlockOtp1:
        return 0x0BFA0000u;
    case VelkHalOtpBlockOtp2:
        return 0x0BFA0080u;
    case VelkHalOtpBlockOtp3:
        return 0x0BFA0100u;
    case VelkHalOtpBlockOtp4:
        return 0x0BFA0180u;
    }
    velk_check(false);
    return 0;
}

const uint8_t* velk_hal_flash_get_data(size_t address, size_t size) {
    // Written so that no sum can overflow: the size is compared first, which keeps the subtraction
    // on the next line from wrapping, and the offset is then compared with the room left. With 4
    // MiB and a size of 16, the last accepted offset is 0x3FFFF0.
    if(address < VELK_HAL_FLASH_BASE || size > velk_hal_flash_get_size() ||
       address - VELK_HAL_FLASH_BASE > velk_hal_flash_get_size() - size)
        return NULL;
    return (const uint8_t*)chip_flash_map((uint32_t)address, size);
}

static uint32_t flash_sr(void) { return chip_flash_read(ChipFlashRegNssr); }
static uint32_t flash_cr(void) { return chip_flash_read(ChipFlashRegNscr); }
static void flash_cr_set(uint32_t bits) { chip_flash_write(ChipFlashRegNscr, flash_cr() | bits); }
static void flash_cr_clear(uint32_t bits) { chip_flash_write(ChipFlashRegNscr, flash_cr() & ~bits); }

// Waits until none of `bits` is set in NSSR; a deadline of `timeout_us` ends in a crash.
static void flash_wait_clear(uint32_t bits, uint32_t timeout_us, const char* message) {
    VelkHalDeadline deadline = velk_hal_deadline_start_us(timeout_us);
    // The flags are read before the deadline is tested, so a wait whose flags are already clear
    // succeeds however late it is reached.
    while(flash_sr() & bits) {
        if(velk_hal_deadline_expired(&deadline)) velk_crash(message);
    }
}

static void flash_write_u64(uint32_t address, const uint8_t* bytes) {
    uint64_t word;
    // Copied through a local because the caller's bytes may have any alignment, while the flash
    // takes a whole aligned 64-bit write.
    memcpy(&word, bytes, sizeof(word));
    chip_flash_write_u64(address, word);
}

void velk_hal_flash_unlock(void) {
    velk_check(flash_cr() & CHIP_FLASH_NSCR_LOCK);
    // The two keys have to arrive in this order. Reading LOCK back shows that the controller
    // accepted them before any caller relies on it.
    chip_flash_write(ChipFlashRegNskeyr, CHIP_FLASH_KEY1);
    chip_flash_write(ChipFlashRegNskeyr, CHIP_FLASH_KEY2);
    velk_check(!(flash_cr() & CHIP_FLASH_NSCR_LOCK));
}

void velk_hal_flash_lock(void) {
    flash_cr_set(CHIP_FLASH_NSCR_LOCK);
    velk_check(flash_cr() & CHIP_FLASH_NSCR_LOCK);
}

void velk_hal_flash_ob_unlock(void) {
    // The option bytes have a second lock behind the main one, so velk_hal_flash_unlock has to
    // come first.
    velk_check(!(flash_cr() & CHIP_FLASH_NSCR_LOCK));
    velk_check(flash_cr() & CHIP_FLASH_NSCR_OPTLOCK);
    chip_flash_write(ChipFlashRegOptkeyr, CHIP_FLASH_OPTKEY1);
    chip_flash_write(ChipFlashRegOptkeyr, CHIP_FLASH_OPTKEY2);
    velk_check(!(flash_cr() & CHIP_FLASH_NSCR_OPTLOCK));
}

// Unlocks and relocks the controller itself, so it must be entered with the controller locked.
// That is why velk_hal_flash_program_page calls it before its own unlock.
bool velk_hal_flash_erase(uint32_t page) {
    velk_check(page < velk_hal_flash_get_page_count());
    VELK_CRITICAL_ENTER();
    velk_hal_flash_unlock();
    flash_wait_clear(CHIP_FLASH_NSSR_BSY, FLASH_TIMEOUT_US, "BSY timeout: Erase pre-op");

    // Pages of the second bank are numbered from 0 within it. The page-number field is 8 bits
    // wide, which holds the 256 pages of a bank of the 4 MiB part.
    const uint32_t pages_per_bank = velk_hal_flash_get_pages_per_bank();
    // Drops the page and bank left from an earlier erase, which would otherwise be ORed into the
    // new selection. On the 4 MiB part page 300 becomes BKER set and page 300 - 256 = 44.
    uint32_t cr = flash_cr() & ~(CHIP_FLASH_NSCR_PNB_MASK | CHIP_FLASH_NSCR_BKER);
    if(page >= pages_per_bank) {
        cr |= CHIP_FLASH_NSCR_BKER;
        page -= pages_per_bank;
    }
    cr |= (page << CHIP_FLASH_NSCR_PNB_SHIFT) & CHIP_FLASH_NSCR_PNB_MASK;
    chip_flash_write(ChipFlashRegNscr, cr);
    // The selection is already in the register when STRT is set, since STRT begins erasing
    // whatever page is selected then.
    flash_cr_set(CHIP_FLASH_NSCR_PER);
    flash_cr_set(CHIP_FLASH_NSCR_STRT);

    flash_wait_clear(CHIP_FLASH_NSSR_BSY, FLASH_ERASE_TIMEOUT_US, "erase timeout");
    // The result has to be taken here, because the next write clears the flags it is read from.
    const bool ok = !(flash_sr() & FLASH_ERASE_ERROR_MASK);
    chip_flash_write(ChipFlashRegNssr, FLASH_ERROR_MASK);

    // PER goes off while the controller is still open; once LOCK is set, the control register no
    // longer takes changes.
    flash_cr_clear(CHIP_FLASH_NSCR_PER);
    velk_hal_flash_lock();
    VELK_CRITICAL_EXIT();
    return ok;
}

bool velk_hal_flash_program_quad_word_remainder(uint32_t page_start_addr, uint16_t* bytes_programmed_total,
                                               const uint8_t* data, uint16_t total_length) {
    velk_check(bytes_programmed_total);
    velk_check(data);
    // The count moves in whole quad-words, so it can end past total_length: for 40 bytes it runs
    // 16, 32, 48. If it already equals or exceeds the length, nothing is written and the result is
    // true.
    while(*bytes_programmed_total < total_length) {
        uint8_t quad_word[CHIP_FLASH_QUAD_WORD];
        memset(quad_word, 0xFF, sizeof(quad_word));
        uint16_t chunk = total_length - *bytes_programmed_total;
        if(chunk > CHIP_FLASH_QUAD_WORD) chunk = CHIP_FLASH_QUAD_WORD;
        memcpy(quad_word, data + *bytes_programmed_total, chunk);

        flash_wait_clear(CHIP_FLASH_NSSR_BSY, FLASH_TIMEOUT_US, "BSY timeout: QW pre-write");
        if(flash_sr() & CHIP_FLASH_NSSR_WDW) {
            chip_flash_write(ChipFlashRegNssr, FLASH_CLEAR_ALL);
            flash_wait_clear(CHIP_FLASH_NSSR_WDW, FLASH_TIMEOUT_US, "WDW timeout: QW pre-write");
        }
        // Old error flags are cleared first so that the verdict below belongs to this quad-word
        // alone.
        chip_flash_write(ChipFlashRegNssr, FLASH_ERROR_MASK);
        flash_cr_set(CHIP_FLASH_NSCR_PG);

        const uint32_t address = page_start_addr + *bytes_programmed_total;
        // The first half only fills the write buffer; the second completes the 16 bytes and starts
        // programming. The address has to be a multiple of 16, which holds when the page start and
        // the starting count both are.
        flash_write_u64(address, quad_word);
        flash_write_u64(address + 8u, quad_word + 8);

        // WDW clears once the buffer is complete and taken over, and BSY clears when programming
        // ends, so both have to be clear before the flags mean anything.
        flash_wait_clear(CHIP_FLASH_NSSR_WDW, FLASH_TIMEOUT_US, "WDW timeout: QW write");
        flash_wait_clear(CHIP_FLASH_NSSR_BSY, FLASH_TIMEOUT_US, "BSY clear timeout: QW write");
        if(flash_sr() & CHIP_FLASH_NSSR_EOP) chip_flash_write(ChipFlashRegNssr, CHIP_FLASH_NSSR_EOP);
        const bool failed = (flash_sr() & FLASH_ERROR_MASK) != 0;
        flash_cr_clear(CHIP_FLASH_NSCR_PG);
        // The count isn't advanced on failure, so it still points at the quad-word that failed. PG
        // is already off here, but locking is left to the caller.
        if(failed) {
            chip_flash_write(ChipFlashRegNssr, FLASH_ERROR_MASK);
            return false;
        }
        *bytes_programmed_total += CHIP_FLASH_QUAD_WORD;
    }
    return true;
}

bool velk_hal_flash_program_page(uint32_t page, const uint8_t* data, uint16_t length) {
    velk_check(page < velk_hal_flash_get_page_count());
    velk_check(data);
    velk_check(length >= 1 && length <= VELK_HAL_FLASH_PAGE_SIZE);

    // The erase has left its critical section by the time it returns, so unless the caller holds
    // one of its own, other code can run before the next step and see the page blank.
    if(!velk_hal_flash_erase(page)) return false;

    VELK_CRITICAL_ENTER();
    velk_hal_flash_unlock();
    const uint32_t page_start = VELK_HAL_FLASH_BASE + page * VELK_HAL_FLASH_PAGE_SIZE;
    // A length shorter than one burst gives 0, and then the quad-word path writes everything.
    const uint16_t bursts = length / CHIP_FLASH_BURST;
    uint16_t written = 0;
    bool ok = true;

    for(uint16_t i = 0; i < bursts && ok; i++) {
        flash_wait_clear(CHIP_FLASH_NSSR_BSY, FLASH_TIMEOUT_US, "BSY timeout: Burst pre-op");
        velk_check(!(flash_sr() & CHIP_FLASH_NSSR_WDW));
        chip_flash_write(ChipFlashRegNssr, FLASH_ERROR_MASK);
        // BWR together with PG makes the controller collect a whole burst before it programs, so
        // the loop below has to supply all of its double-words without a gap.
        flash_cr_set(CHIP_FLASH_NSCR_BWR | CHIP_FLASH_NSCR_PG);
        for(uint32_t w = 0; w < CHIP_FLASH_BURST / 8u; w++) {
            flash_write_u64(page_start + written + w * 8u, data + written + w * 8u);
        }
        // Programming starts once the burst is complete (WDW clears, BSY sets).
        VelkHalDeadline deadline = velk_hal_deadline_start_us(FLASH_TIMEOUT_US);
        for(;;) {
            uint32_t sr = flash_sr();
            // Either sign is enough. Waiting for BSY alone could miss a burst that had already
            // finished before the first read.
            if((sr & CHIP_FLASH_NSSR_BSY) || !(sr & CHIP_FLASH_NSSR_WDW)) break;
            if(velk_hal_deadline_expired(&deadline)) velk_crash("BSY/WDW timeout: Burst write");
        }
        flash_wait_clear(CHIP_FLASH_NSSR_BSY, FLASH_TIMEOUT_US, "BSY clear timeout: Burst write");
        if(flash_sr() & CHIP_FLASH_NSSR_EOP) chip_flash_write(ChipFlashRegNssr, CHIP_FLASH_NSSR_EOP);
        // A failure ends the loop through its condition. The count still moves on below, but the
        // remainder step is then skipped.
        ok = !(flash_sr() & FLASH_ERROR_MASK);
        flash_cr_clear(CHIP_FLASH_NSCR_BWR | CHIP_FLASH_NSCR_PG);
        written += CHIP_FLASH_BURST;
    }
    // A programming error leaves the page partly written: the caller learns of it, and the
    // controller is left clean and locked for whatever the caller does next.
    if(!ok) chip_flash_write(ChipFlashRegNssr, FLASH_ERROR_MASK);

    // Burst mode has to be off here, or the controller would wait for a full burst when given a
    // single quad-word.
    flash_cr_clear(CHIP_FLASH_NSCR_BWR);
    // The count carries over from the bursts, so this continues right after the last of them and
    // does nothing when the length is an exact multiple of the burst.
    if(ok) ok = velk_hal_flash_program_quad_word_remainder(page_start, &written, data, length);

    flash_cr_clear(CHIP_FLASH_NSCR_BWR | CHIP_FLASH_NSCR_PG);
    velk_hal_flash_lock();
    // Done after a programming error too, because the erase has already changed what cached lines
    // of this page should hold.
    chip_flash_icache_invalidate();
    VELK_CRITICAL_EXIT();
    return ok;
}

void velk_hal_flash_init(void) {
    if(!(chip_flash_read(ChipFlashRegOptr) & FLASH_OPTR_FIXUP_BIT)) return;
    // One deadline covers both waits below, so the earlier operation and the option programming
    // share a single second.
    VelkHalDeadline deadline = velk_hal_deadline_start_us(FLASH_TIMEOUT_US);
    VELK_CRITICAL_ENTER();
    while(flash_sr() & CHIP_FLASH_NSSR_BSY) {
        if(velk_hal_deadline_expired(&deadline)) velk_crash("BSY timeout");
    }
    velk_hal_flash_unlock();
    velk_hal_flash_ob_unlock();
    // Only bit 28 changes; the other option bits are written back as read.
    chip_flash_write(ChipFlashRegOptr, chip_flash_read(ChipFlashRegOptr) & ~FLASH_OPTR_FIXUP_BIT);
    flash_cr_set(CHIP_FLASH_NSCR_OPTSTRT);
    while(flash_sr() & CHIP_FLASH_NSSR_BSY) {
        if(velk_hal_deadline_expired(&deadline)) velk_crash("BSY timeout: programming option bytes");
    }
    velk_check(!(flash_sr() & (CHIP_FLASH_NSSR_OPTWERR | CHIP_FLASH_NSSR_PGSERR)));
    // Reloading the option bytes resets the chip on the device.
    flash_cr_set(CHIP_FLASH_NSCR_OBL_LAUNCH);
    // Reached only when the reload returns instead of resetting; the controller is then locked and
    // the final check confirms that the bit is gone.
    velk_hal_flash_lock();
    VELK_CRITICAL_EXIT();
    velk_check(!(chip_flash_read(ChipFlashRegOptr) & FLASH_OPTR_FIXUP_BIT));
}
