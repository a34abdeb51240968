// The internal flash: the simulated controller's rules, and the page driver over it on the
// simulated kernel (each scenario in a forked child with the hardware layer booted).
#include <board/flash_model.h>
#include <chip/chip_memory_sim.h>
#include <chip/flash_ctrl_sim.h>
#include <hal/velk_hal_flash.h>
#include <kernel/kernel_sim.h>

#include "tests/hal/hal_sim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kBase = 0x08000000u;
// At 8 KiB a page, the 2 MiB part has 256 pages and the 4 MiB part 512.
constexpr uint32_t kPage = 8192u;

// Runs `body` on the booted hardware layer over an in-memory flash of `size` bytes.
SimRunResult run_flash(uint64_t size, const std::string& faults, std::function<void()> body,
                       int size_word = -1) {
    return sim_run([&] {
        FlashModelConfig config;
        config.size = size;
        config.faults = faults;
        std::string error;
        if(!flash_model_open(config, error)) {
            sim_harness_print("open failed: %s\n", error.c_str());
            _exit(7);
        }
        // A negative size word leaves the chip's value alone. An override must be in place before
        // the hardware layer boots, and it may disagree with the model's size, as Geometry needs.
        if(size_word >= 0) chip_memory_set_flash_size_kib(uint16_t(size_word));
        hal_sim_boot([&] {
            sim_harness_capture_log();
            body();
        }, false);
    });
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // The term i >> 8 makes each 256-byte block differ from the one before. Without it the bytes
    // would repeat every 256, as 7 * 256 wraps to 0, and a block written to the wrong place could
    // pass. With seed 1, byte 0 is 1 and byte 256 is 2.
    for(size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 7 + (i >> 8));
    return v;
}

// Reads the model's memory directly, so a check does not depend on the driver's own address
// arithmetic.
const uint8_t* page_bytes(uint32_t page) { return flash_model_data() + size_t(page) * kPage; }

} // namespace

// ---- Controller rules, driven register by register ---------------------------------------------

class FlashCtrl : public ::testing::Test {
protected:
    void SetUp() override {
        // Starts as 2 MiB of erased flash. The controller is given a pointer into this vector, so
        // it must not be resized while attached.
        storage.assign(2u << 20, 0xFF);
        chip_flash_attach(storage.data(), storage.size());
    }
    // Detaches before the fixture, and the storage with it, is destroyed.
    void TearDown() override { chip_flash_attach(nullptr, 0); }
    // The keys count only in this order. Tests that change NSCR call this first, because a locked
    // controller ignores such writes.
    void unlock() {
        chip_flash_write(ChipFlashRegNskeyr, CHIP_FLASH_KEY1);
        chip_flash_write(ChipFlashRegNskeyr, CHIP_FLASH_KEY2);
    }
    uint32_t wait_idle() {
        uint32_t sr;
        // The number of reads is bounded, so an operation that never ends fails the test instead
        // of hanging it. The status is read once more for the result, which shows the flags as
        // they stand after the operation.
        for(int i = 0; i < 100000 && ((sr = chip_flash_read(ChipFlashRegNssr)) & CHIP_FLASH_NSSR_BSY); i++) {}
        return chip_flash_read(ChipFlashRegNssr);
    }
    void program_qw(uint32_t address, uint64_t lo, uint64_t hi) {
        // Replaces the whole of NSCR, so other mode bits are dropped, and leaves PG set for writes
        // that follow. The operation starts with the second half, so the caller still has to wait.
        chip_flash_write(ChipFlashRegNscr, CHIP_FLASH_NSCR_PG);
        chip_flash_write_u64(address, lo);
        chip_flash_write_u64(address + 8, hi);
    }
    std::vector<uint8_t> storage;
};

TEST_F(FlashCtrl, LockKeysAndWrongSequence) {
    EXPECT_TRUE(chip_flash_read(ChipFlashRegNscr) & CHIP_FLASH_NSCR_LOCK);
    // NSCR takes no write while locked.
    chip_flash_write(ChipFlashRegNscr, CHIP_FLASH_NSCR_PG);
    EXPECT_FALSE(chip_flash_read(ChipFlashRegNscr) & CHIP_FLASH_NSCR_PG);
    unlock();
    EXPECT_FALSE(chip_flash_read(ChipFlashRegNscr) & CHIP_FLASH_NSCR_LOCK);
    chip_flash_write(ChipFlashRegNscr, CHIP_FLASH_NSCR_LOCK);
    EXPECT_TRUE(chip_flash_read(ChipFlashRegNscr) & CHIP_FLASH_NSCR_LOCK);
    // A wrong key locks the controller until the chip is reset, even against the right keys.
    chip_flash_write(ChipFlashRegNskeyr, 0x12345678u);
    unlock();
    EXPECT_TRUE(chip_flash_read(ChipFlashRegNscr) & CHIP_FLASH_NSCR_LOCK);
    // The correct keys tried after the wrong one are not counted as further faults.
    EXPECT_EQ(chip_flash_stats().key_faults, 1u);
    chip_flash_reset();
    unlock();
    EXPECT_FALSE(chip_flash_read(ChipFlashRegNscr) & CHIP_FLASH_NSCR_LOCK);
    // Option bytes unlock only while the controller is unlocked.
    chip_flash_write(ChipFlashRegOptkeyr, CHIP_FLASH_OPTKEY1);
    chip_flash_write(ChipFlashRegOptkeyr, CHIP_FLASH_OPTKEY2);
    EXPECT_FALSE(chip_flash_read(ChipFlashRegNscr) & CHIP_FLASH_NSCR_OPTLOCK);
}

TEST_F(FlashCtrl, QuadWordOnceAfterEraseAndSequenceErrors) {
    unlock();
    uint64_t t0 = kern_time_ns();
    program_qw(kBase + 32, 0x1122334455667788ull, 0x99AABBCCDDEEFF00ull);
    EXPECT_TRUE(chip_flash_read(ChipFlashRegNssr) & CHIP_FLASH_NSSR_BSY);
    // The data lands when the operation ends, 118 us later.
    EXPECT_EQ(storage[32], 0xFF);
    EXPECT_EQ(wait_idle() & 0xFA, 0u);
    EXPECT_EQ(kern_time_ns() - t0, chip_flash_default_timing().quad_word_ns);
    // The halves are stored little-endian: byte 32 is the lowest byte of the first value, byte 47
    // the highest of the second.
    EXPECT_EQ(storage[32], 0x88);
    EXPECT_EQ(storage[47], 0x99);

    // Not erased: PROGERR, contents unchanged.
    program_qw(kBase + 32, 0, 0);
    EXPECT_TRUE(wait_idle() & CHIP_FLASH_NSSR_PROGERR);
    EXPECT_EQ(storage[32], 0x88);
    // Clears the flags of this case so that they cannot be taken for those of the next.
    chip_flash_write(ChipFlashRegNssr, 0xFB);

    // Half a quad-word: WDW until the second half; a write to NSSR drops it.
    chip_flash_write(ChipFlashRegNscr, CHIP_FLASH_NSCR_PG);
    chip_flash_write_u64(kBase + 64, 0);
    EXPECT_TRUE(chip_flash_read(ChipFlashRegNssr) & CHIP_FLASH_NSSR_WDW);
    chip_flash_write(ChipFlashRegNssr, 0xFB);
    EXPECT_FALSE(chip_flash_read(ChipFlashRegNssr) & CHIP_FLASH_NSSR_WDW);

    // Misaligned start: PGAERR; write without PG: PGSERR.
    chip_flash_write_u64(kBase + 72, 0);
    EXPECT_TRUE(chip_flash_read(ChipFlashRegNssr) & CHIP_FLASH_NSSR_PGAERR);
    chip_flash_write(ChipFlashRegNssr, 0xFB);
    // Takes PG away and then writes to 96, a multiple of 16, so that the missing PG is the only
    // thing wrong.
    chip_flash_write(ChipFlashRegNscr, 0);
    chip_flash_write_u64(kBase + 96, 0);
    EXPECT_TRUE(chip_flash_read(ChipFlashRegNssr) & CHIP_FLASH_NSSR_PGSERR);
    // Covers the writes to 64, 72 and 96. Each carried zeros, so a half that had landed would show
    // against the erased 0xFF.
    for(int i = 64; i < 112; i++) ASSERT_EQ(storage[i], 0xFF) << i;
}

TEST_F(FlashCtrl, EraseSelectsBankAndPageAndTakesItsTime) {
    // Filled with zeros, the opposite of the erased state, so an erase can be seen.
    std::memset(storage.data(), 0, storage.size());
    unlock();
    uint64_t t0 = kern_time_ns();
    chip_flash_write(ChipFlashRegNscr, CHIP_FLASH_NSCR_PER | CHIP_FLASH_NSCR_BKER | (2u << CHIP_FLASH_NSCR_PNB_SHIFT));
    // Page and bank are selected in the write before; the start bit is then added to them, since a
    // bare STRT would wipe the selection.
    chip_flash_write(ChipFlashRegNscr, chip_flash_read(ChipFlashRegNscr) | CHIP_FLASH_NSCR_STRT);
    EXPECT_EQ(wait_idle() & 0xFA, 0u);
    EXPECT_EQ(kern_time_ns() - t0, chip_flash_default_timing().page_erase_ns);
    // Page 2 of bank 2 is page 130 of the 2 MiB part.
    for(uint32_t i = 0; i < 256; i++) {
        // Checks the first and last byte of every page, so an erase that hits a second page or
        // stops short is noticed.
        bool erased = storage[i * kPage] == 0xFF && storage[i * kPage + kPage - 1] == 0xFF;
        ASSERT_EQ(erased, i == 130) << i;
    }
    ChipFlashStats s = chip_flash_stats();
    EXPECT_EQ(s.pages_erased, 1u);
    EXPECT_EQ(s.busy_ns, chip_flash_default_timing().page_erase_ns);
}

TEST_F(FlashCtrl, OtpProgramsOnceAndOptionBytesReload) {
    unlock();
    uint8_t otp[CHIP_OTP_SIZE];
    std::memset(otp, 0xFF, sizeof(otp));
    // Loads blank one-time memory first, so the result does not depend on what was there.
    chip_memory_load_otp(otp, sizeof(otp));
    // Volatile, because the controller model changes these bytes behind the compiler's back.
    const volatile uint8_t* mem = (const volatile uint8_t*)chip_memory_map(CHIP_OTP_BASE, CHIP_OTP_SIZE);
    program_qw(CHIP_OTP_BASE + 0x80, 0x0216371322334455ull, 0);
    EXPECT_EQ(wait_idle() & 0xFA, 0u);
    EXPECT_EQ(mem[0x80], 0x55);
    // Zeros would only clear bits, yet a written quad-word is refused all the same.
    program_qw(CHIP_OTP_BASE + 0x80, 0, 0);
    EXPECT_TRUE(wait_idle() & CHIP_FLASH_NSSR_PROGERR);
    EXPECT_EQ(mem[0x80], 0x55);
    chip_flash_write(ChipFlashRegNssr, 0xFB);

    chip_flash_set_option_bytes(0x1FEFF8AAu);
    chip_flash_write(ChipFlashRegOptr, 0); // ignored while OPTLOCK is set
    EXPECT_EQ(chip_flash_read(ChipFlashRegOptr), 0x1FEFF8AAu);
    chip_flash_write(ChipFlashRegOptkeyr, CHIP_FLASH_OPTKEY1);
    chip_flash_write(ChipFlashRegOptkeyr, CHIP_FLASH_OPTKEY2);
    // Differs from the loaded value in bit 28 alone. The write goes through now that both option
    // keys have been given, and OPTSTRT then carries it out.
    chip_flash_write(ChipFlashRegOptr, 0x0FEFF8AAu);
    chip_flash_write(ChipFlashRegNscr, CHIP_FLASH_NSCR_OPTSTRT);
    EXPECT_EQ(wait_idle() & 0xFA, 0u);
    EXPECT_EQ(chip_flash_option_bytes(), 0x0FEFF8AAu);
}

// ---- The page driver on the simulated kernel ---------------------------------------------------

TEST(FlashDriver, Geometry) {
    // The size word is in KiB: 2048 gives 2048 / 8 = 256 pages, 128 in each bank, ending at
    // 0x08000000 + 0x200000. The words 0 and 0xFFFF give the 4 MiB geometry, so they are paired
    // with a 4 MiB model.
    struct Case {
        int size_word;
        uint64_t file;
        uint32_t end, pages, per_bank;
    } cases[] = {
        {2048, 2u << 20, 0x08200000u, 256, 128},
        {4096, 4u << 20, 0x08400000u, 512, 256},
        {0, 4u << 20, 0x08400000u, 512, 256},
        {0xFFFF, 4u << 20, 0x08400000u, 512, 256},
    };
    for(const Case& c : cases) {
        SimRunResult r = run_flash(c.file, "", [c] {
            SIM_CHECK_EQ(velk_hal_flash_get_base(), kBase);
            SIM_CHECK_EQ(velk_hal_flash_get_page_size(), kPage);
            SIM_CHECK_EQ((uintptr_t)velk_hal_flash_get_free_end_address(), c.end);
            SIM_CHECK_EQ(velk_hal_flash_get_page_count(), c.pages);
            SIM_CHECK_EQ(velk_hal_flash_get_pages_per_bank(), c.per_bank);
            // Addresses just below the base and at the end give -1, so the end address is
            // exclusive; the last valid byte still belongs to the last page.
            SIM_CHECK_EQ(velk_hal_flash_get_page_number(0x07FFFFFFu), -1);
            SIM_CHECK_EQ(velk_hal_flash_get_page_number(0x08000000u), 0);
            SIM_CHECK_EQ(velk_hal_flash_get_page_number(0x08002000u), 1);
            SIM_CHECK_EQ(velk_hal_flash_get_page_number(c.end - 1), int16_t(c.pages - 1));
            SIM_CHECK_EQ(velk_hal_flash_get_page_number(c.end), -1);
            // A range may end exactly at the end of flash; one byte more gives null.
            SIM_CHECK_NE(velk_hal_flash_get_data(c.end - 16, 16), nullptr);
            SIM_CHECK_EQ(velk_hal_flash_get_data(c.end - 16, 17), nullptr);
            SIM_CHECK_EQ(velk_hal_flash_otp_get_block_address(VelkHalOtpBlockOtp1), 0x0BFA0000u);
            SIM_CHECK_EQ(velk_hal_flash_otp_get_block_address(VelkHalOtpBlockOtp4), 0x0BFA0180u);
        }, c.size_word);
        EXPECT_EQ(r.exit_code, 0) << "size word " << c.size_word << ": " << r.describe();
        EXPECT_TRUE(r.failures.empty()) << "size word " << c.size_word << ": " << r.describe();
    }
}

// Bursts for whole 128-byte blocks, quad-words for the tail padded with 0xFF, rest of the page erased.
TEST(FlashDriver, ProgramPageBurstsAndQuadWords) {
    // The quad-word figure includes those written in bursts, eight to a burst. 100 bytes need 7
    // quad-words, the last one padded. 300 bytes are two bursts, or 16 quad-words, and 44 bytes
    // over that need 3 more.
    struct Case {
        uint16_t length;
        uint64_t bursts, quad_words;
    } cases[] = {{100, 0, 7}, {8192, 64, 512}, {300, 2, 16 + 3}, {1, 0, 1}};
    for(const Case& c : cases) {
        SimRunResult r = run_flash(2u << 20, "", [c] {
            std::vector<uint8_t> data = pattern(c.length, 0x5A);
            // Zeros cannot be programmed over, so the page comes out right only if the driver
            // erases it first.
            std::memset(flash_model_data() + 5 * kPage, 0x00, kPage); // stale contents
            uint64_t t0 = kern_time_ns();
            velk_hal_flash_program_page(5, data.data(), c.length);
            uint64_t took = kern_time_ns() - t0;
            const uint8_t* p = page_bytes(5);
            SIM_CHECK(std::memcmp(p, data.data(), c.length) == 0);
            bool rest_erased = true;
            // Starts right after the data, so the padding of the last quad-word is checked along
            // with the untouched rest.
            for(uint32_t i = c.length; i < kPage; i++) rest_erased &= p[i] == 0xFF;
            SIM_CHECK(rest_erased);
            // The data must also be right when read through the driver's own address.
            const uint8_t* via_hal = velk_hal_flash_get_data(kBase + 5 * kPage, c.length);
            SIM_CHECK(via_hal && std::memcmp(via_hal, data.data(), c.length) == 0);
            ChipFlashStats s = chip_flash_stats();
            SIM_CHECK_EQ(s.pages_erased, 1);
            SIM_CHECK_EQ(s.bursts_programmed, c.bursts);
            SIM_CHECK_EQ(s.quad_words_programmed, c.quad_words);
            // One invalidation for the whole call, not one for each burst or quad-word.
            SIM_CHECK_EQ(s.icache_invalidations, 1);
            SIM_CHECK(chip_flash_read(ChipFlashRegNscr) & CHIP_FLASH_NSCR_LOCK);
            // The modelled busy time passed, plus a few microseconds of polling.
            ChipFlashTiming t = chip_flash_default_timing();
            // Quad-words written in bursts are taken out before the single ones are timed: for 300
            // bytes that is 19 - 2 * 8 = 3 single writes, besides two bursts and the erase.
            uint64_t busy = t.page_erase_ns + c.bursts * t.burst_ns + (c.quad_words - c.bursts * 8) * t.quad_word_ns;
            SIM_CHECK_EQ(s.busy_ns, busy);
            // The driver cannot finish before the modelled time has passed; the upper bound leaves
            // 2 ms for everything else.
            SIM_CHECK(took >= busy && took < busy + 2000000);
            sim_harness_print("took %llu busy %llu\n", (unsigned long long)took, (unsigned long long)busy);
        });
        EXPECT_EQ(r.exit_code, 0) << "length " << c.length << ": " << r.describe();
        EXPECT_TRUE(r.failures.empty()) << "length " << c.length << ": " << r.describe();
    }
}

// Pages of the second bank are addressed within it; on the 4 MiB part a page beyond 255 must not
// wrap onto the start of the flash. Each neighbour is the page an 8-bit or in-bank mix-up would hit.
TEST(FlashDriver, SecondBankPagesLandWhereTheyBelong) {
    // Page 130 is page 2 of its bank, since 130 - 128 = 2. Pages 300 and 511 cut down to 8 bits
    // are 44 and 255, which are also their numbers within a bank of 256 pages.
    struct Case {
        uint64_t size;
        uint32_t page, neighbour;
    } cases[] = {{2u << 20, 130, 2}, {4u << 20, 300, 44}, {4u << 20, 511, 255}};
    for(const Case& c : cases) {
        SimRunResult r = run_flash(c.size, "", [c] {
            std::vector<uint8_t> low = pattern(kPage, 1), high = pattern(kPage, 2);
            // The neighbour goes first: if the second call hit it by mistake, its contents would
            // be gone when checked.
            velk_hal_flash_program_page(c.neighbour, low.data(), kPage);
            velk_hal_flash_program_page(c.page, high.data(), kPage);
            SIM_CHECK(std::memcmp(page_bytes(c.page), high.data(), kPage) == 0);
            SIM_CHECK(std::memcmp(page_bytes(c.neighbour), low.data(), kPage) == 0);
            // Programming again erases first.
            std::vector<uint8_t> again = pattern(200, 3);
            velk_hal_flash_program_page(c.page, again.data(), 200);
            SIM_CHECK(std::memcmp(page_bytes(c.page), again.data(), 200) == 0);
            // The earlier full-page pattern had 0x7A here (2 + 200 * 7, modulo 256), so 0xFF
            // proves that the page was erased again.
            SIM_CHECK_EQ(page_bytes(c.page)[200], 0xFF);
        });
        EXPECT_EQ(r.exit_code, 0) << "page " << c.page << ": " << r.describe();
        EXPECT_TRUE(r.failures.empty()) << "page " << c.page << ": " << r.describe();
    }
}

// Misuse and hardware faults stop the system with the crash report.
TEST(FlashDriver, FatalErrors) {
    // The limits are tried one step outside the valid range: 8193 bytes against a page of 8192,
    // and page 256 when the last is 255.
    struct Case {
        const char* name;
        const char* faults;
        std::function<void()> body;
        const char* message;
    } cases[] = {
        {"length 0", "", [] { uint8_t b = 0; velk_hal_flash_program_page(1, &b, 0); }, "velk_check failed"},
        {"length 8193", "", [] { std::vector<uint8_t> b(8193); velk_hal_flash_program_page(1, b.data(), 8193); },
         "velk_check failed"},
        {"null data", "", [] { velk_hal_flash_program_page(1, nullptr, 16); }, "velk_check failed"},
        {"page out of range", "", [] { velk_hal_flash_erase(256); }, "velk_check failed"},
        {"unlock twice", "", [] { velk_hal_flash_unlock(); velk_hal_flash_unlock(); }, "velk_check failed"},
        {"stuck busy", "busy-stuck", [] { velk_hal_flash_erase(3); }, "erase timeout"},
    };
    for(const Case& c : cases) {
        // The body is expected to stop the system, which ends only the simulated run. That is why
        // this test wants a nonzero exit code and looks for the reason in the output.
        SimRunResult r = run_flash(2u << 20, c.faults, c.body);
        EXPECT_NE(r.exit_code, 0) << c.name << ": " << r.describe();
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << ": " << r.describe();
    }
}

// A programming error the controller reports comes back to the caller, in a burst or in a
// quad-word, with the controller locked and its flags clear: the next page programs normally.
TEST(FlashDriver, ProgrammingErrorsAreReturned) {
    // The fault number counts programming operations. A full page meets an error in its third
    // burst; 40 bytes take three quad-words and meet it there; with 128 + 40 bytes the one burst
    // is the first operation, so the second is the quad-word after it.
    struct Case {
        const char* name;
        const char* faults;
        uint16_t length;
    } cases[] = {
        {"burst", "program-error=3", kPage},
        {"quad-word", "program-error", 40},
        {"quad-word after the bursts", "program-error=2", 128 + 40},
    };
    for(const Case& c : cases) {
        uint16_t length = c.length;
        SimRunResult r = run_flash(2u << 20, c.faults, [length] {
            std::vector<uint8_t> data = pattern(length, 3);
            SIM_CHECK(!velk_hal_flash_program_page(1, data.data(), length));
            SIM_CHECK(chip_flash_read(ChipFlashRegNscr) & CHIP_FLASH_NSCR_LOCK);
            SIM_CHECK_EQ((chip_flash_read(ChipFlashRegNssr) & 0xFAu), 0);
            // The page must differ from the data, which shows that the failed operation did not
            // store its part.
            SIM_CHECK(std::memcmp(page_bytes(1), data.data(), length) != 0);
            // Flags left set or a controller left unlocked by the failed call would spoil this
            // one, which runs without a reset in between.
            SIM_CHECK(velk_hal_flash_program_page(2, data.data(), length));
            SIM_CHECK(std::memcmp(page_bytes(2), data.data(), length) == 0);
        });
        EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.describe();
        EXPECT_TRUE(r.failures.empty()) << c.name << ": " << r.describe();
    }
}

// A bit flip in programming is not seen by the driver; reading back shows it.
TEST(FlashDriver, BitFlipShowsOnReadBack) {
    SimRunResult r = run_flash(2u << 20, "bit-flip=2", [] {
        std::vector<uint8_t> data = pattern(64, 9);
        velk_hal_flash_program_page(0, data.data(), 64);
        const uint8_t* p = velk_hal_flash_get_data(kBase, 64);
        // The fault hits the second quad-word, which starts at byte 16, and flips its lowest bit.
        // The two comparisons below cover the other 63 bytes: 16 before it and 47 after it.
        SIM_CHECK_EQ(p[16], (data[16] ^ 1));
        SIM_CHECK(std::memcmp(p, data.data(), 16) == 0);
        SIM_CHECK(std::memcmp(p + 17, data.data() + 17, 47) == 0);
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
}

TEST(FlashDriver, InitClearsOptionBit28Once) {
    SimRunResult r = run_flash(2u << 20, "", [] {
        // Set after the boot, so the explicit call to velk_hal_flash_init below is the one that
        // finds bit 28 set.
        chip_flash_set_option_bytes(0x1FEFF8AAu);
        velk_hal_flash_init();
        SIM_CHECK_EQ(chip_flash_read(ChipFlashRegOptr), 0x0FEFF8AAu);
        SIM_CHECK_EQ(chip_flash_option_bytes(), 0x0FEFF8AAu);
        SIM_CHECK_EQ(chip_flash_stats().option_reloads, 1);
        SIM_CHECK(chip_flash_read(ChipFlashRegNscr) & CHIP_FLASH_NSCR_LOCK);
        velk_hal_flash_init();
        // The second call finds the bit already clear and programs nothing, so the count stays at
        // 1.
        SIM_CHECK_EQ(chip_flash_stats().option_reloads, 1);
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
}

// The flash file keeps what was programmed for the next run, and the report names the counters.
TEST(FlashModel, FileSurvivesRunsAndReports) {
    char tmpl[] = "/tmp/coproc_flash_XXXXXX";
    // Creates a unique empty file and keeps only its path; the model opens the file by name and
    // has to bring it to full size.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string path = tmpl;
    SimRunResult r = sim_run([&] {
        FlashModelConfig config;
        // Only the path is set, so the default size applies, which the reads below expect to be 2
        // MiB.
        config.path = path;
        std::string error;
        SIM_CHECK(flash_model_open(config, error));
        hal_sim_boot([] {
            std::vector<uint8_t> data = pattern(8192, 4);
            velk_hal_flash_program_page(7, data.data(), 8192);
            sim_harness_print("%s\n", flash_model_report_json().c_str());
        }, false);
    });
    // Asserted rather than expected, as the file is worth reading only after a run that ended
    // normally.
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    EXPECT_NE(r.output.find("\"pages_erased\": 1"), std::string::npos) << r.output;
    // A full page is 8192 / 16 = 512 quad-words, including those written in bursts.
    EXPECT_NE(r.output.find("\"quadwords_programmed\": 512"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\"page_erase_seconds\": 0.0015"), std::string::npos) << r.output;
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    std::vector<uint8_t> file(2u << 20);
    // Reading all 2 MiB shows that the file was extended to the whole flash, not just to the last
    // page used.
    ASSERT_EQ(fread(file.data(), 1, file.size(), f), file.size());
    fclose(f);
    std::vector<uint8_t> data = pattern(8192, 4);
    EXPECT_EQ(std::memcmp(file.data() + 7 * kPage, data.data(), kPage), 0);
    // The first byte of the flash and the first one after page 7 must still be erased.
    EXPECT_EQ(file[0], 0xFF);
    EXPECT_EQ(file[8 * kPage], 0xFF);

    FlashModelConfig wrong;
    wrong.path = path;
    // The file now holds 2 MiB. Asking for 4 MiB must be refused with a message, not met by
    // extending it.
    wrong.size = 4u << 20;
    std::string error;
    EXPECT_FALSE(flash_model_open(wrong, error));
    EXPECT_NE(error.find("expected"), std::string::npos) << error;
    ChipFlashFaults faults;
    // Refused are a value that is not a number and an unknown name; the accepted list shows that
    // faults are separated by commas and may come with or without a value.
    EXPECT_FALSE(flash_model_parse_faults("bit-flip=x", faults, error));
    EXPECT_FALSE(flash_model_parse_faults("melt", faults, error));
    EXPECT_TRUE(flash_model_parse_faults("program-error=5,busy-stuck", faults, error));
    EXPECT_EQ(faults.program_error_at, 5u);
    EXPECT_TRUE(faults.busy_stuck);
    unlink(path.c_str());
}
