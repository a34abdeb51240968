// Interrupts and fault reports, the non-volatile record, identity, clock, memory protection and
// the real-time clock, on the simulated chip.
#include "hal_sim.h"

#include <board/board_nvm.h>
#include <board/board_otp.h>
#include <chip/chip_memory_sim.h>
#include <chip/chip_rcc_sim.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>

namespace {

// Boots the hardware layer inside sim_run, one run per case, and judges it from outside by exit
// code and collected output. Bodies print values with sim_harness_print, and the expectations
// compare that text once the run is over. hal_sim_boot calls kern_exit(0) when a body returns, so
// exit code 0 means the body got to its end, while a crash shows as CHIP_EXIT_RESET or as the halt
// code. Backup memory, identity blocks and debugger state are set before hal_sim_boot, so that
// they hold from the first step of the boot. Tests that look for log or crash text call
// hal_sim_capture_console first.
NvmData* record() { return (NvmData*)(void*)chip_memory_map(CHIP_BKPSRAM_BASE, sizeof(NvmData)); }


// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for(size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) n++;
    return n;
}

} // namespace

// ---- Interrupts ---------------------------------------------------------------------------------

TEST(HalInterrupt, Names) {
    struct {
        uint8_t exception;
        const char* name;
    } cases[] = {{2, "NMI"}, {3, "HardFault"}, {4, "MemMgmt"}, {7, "SecureFault"}, {8, nullptr},
                 {10, nullptr}, {11, "SVC"}, {13, nullptr}, {15, "SysTick"}, {16, "WWDG"},
                 {20, "TAMP"}, {27, "EXTI0"}, {44, nullptr}, {45, "GPDMA1_Channel0"},
                 {77, "USART1"}, {94, "SDMMC1"}, {109, nullptr}, {111, "FPU"}, {124, nullptr},
                 {125, nullptr}, {134, "DMA2D"}, {142, "USART6"}, {147, "HSPI1"}, {148, nullptr},
                 {0, nullptr}, {255, nullptr}};
    for(auto& c : cases) {
        const char* name = velk_hal_interrupt_get_name(c.exception);
        // The messages cast the number to int because a uint8_t would be streamed as a character.
        if(c.name)
            EXPECT_STREQ(name, c.name) << int(c.exception);
        else
            EXPECT_EQ(name, nullptr) << int(c.exception);
    }
}

namespace {
// Counts the handler's runs. Its address also serves as the context pointer in the dispatch test,
// as a value that is easy to recognise.
uint32_t g_calls = 0;
void* g_context = nullptr;
// The exception number seen inside the handler. It is nonzero only in an exception, so it proves
// that the callback ran as an interrupt and not as a plain call.
uint32_t g_ipsr = 0;
// Runs in interrupt context, so it just stores what it sees. The thread that set the line pending
// prints the values afterwards.
void record_isr(void* context) {
    g_calls++;
    g_context = context;
    g_ipsr = chip_cpu_get_ipsr();
}
} // namespace

// Follows one line through install, removal and a new install, and a second line through dispatch.
// The order matters: USART1 has to be removed before it can be claimed again, since installing
// over a callback fails a check.
TEST(HalInterrupt, InstallDispatchRemoveAndPriorities) {
    SimRunResult r = sim_run([] {
        hal_sim_boot(
            [] {
                // Installed before the kernel ran: KamiSama, hardware priority 4.
                sim_harness_print("before %u\n", chip_nvic_get_priority(61));
                // A NULL callback releases the line and must also disable it in the interrupt
                // controller, which the next line reads back.
                velk_hal_interrupt_set_isr(VelkHalInterruptIdUsart1, NULL, NULL);
                sim_harness_print("removed %d\n", chip_nvic_is_enabled(61));
                // The same call as the one made before the kernel started, but now the default
                // priority is 10 instead of 4.
                velk_hal_interrupt_set_isr(VelkHalInterruptIdUsart3, record_isr, &g_calls);
                sim_harness_print("after %u\n", chip_nvic_get_priority(63));
                // The handler has to run before the next statement, which reads its counters
                // without any wait.
                chip_nvic_set_pending(63);
                sim_harness_print("dispatched %u %d %u\n", g_calls, g_context == &g_calls, g_ipsr);
                velk_hal_interrupt_set_isr_ex(VelkHalInterruptIdUsart1, VelkHalInterruptPriorityLowest,
                                              record_isr, NULL);
                sim_harness_print("lowest %u\n", chip_nvic_get_priority(61));
            },
            true, [] { velk_hal_interrupt_set_isr(VelkHalInterruptIdUsart1, record_isr, NULL); });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // The "before 4" value is read after the late init, so it also shows that velk_hal_init leaves
    // the priority of an earlier install alone.
    EXPECT_EQ(lines(r.output), (std::vector<std::string>{"before 4", "removed 0", "after 10",
                                                         "dispatched 1 1 79", "lowest 13"}));
}

// Each body has to stop in a check. If the check were missing, the body would return, the run
// would end with exit code 0 and the reset expectation would fail.
TEST(HalInterrupt, ProgrammingErrors) {
    struct Case {
        const char* name;
        // A plain function pointer, so the bodies can't capture anything and work on constants and
        // globals.
        void (*body)();
        const char* crash;
    } cases[] = {
        {"installed twice",
         [] {
             // The first install succeeds because no before_run claimed the line here. It is the
             // second one that must crash.
             velk_hal_interrupt_set_isr(VelkHalInterruptIdUsart1, record_isr, NULL);
             velk_hal_interrupt_set_isr(VelkHalInterruptIdUsart1, record_isr, NULL);
         },
         "[CRASH][Init] velk_check failed"},
        {"id 38", [] { velk_hal_interrupt_set_isr((VelkHalInterruptId)38, record_isr, NULL); },
         "[CRASH][Init] velk_check failed"},
        {"no line", [] { velk_hal_interrupt_set_isr(VelkHalInterruptIdGPU2D, record_isr, NULL); },
         "[CRASH][Init] velk_check failed"},
        {"priority",
         [] {
             // The id and callback are valid, so the out-of-range priority is the one thing left
             // for the check to refuse.
             velk_hal_interrupt_set_isr_ex(VelkHalInterruptIdUsart1, (VelkHalInterruptPriority)4,
                                           record_isr, NULL);
         },
         "[CRASH][Init] velk_check failed"},
        // A line without a callback: the check fails in the interrupt, which the report names.
        {"unclaimed",
         [] {
             // Enabling the line at chip level goes around velk_hal_interrupt_set_isr, so the
             // interrupt arrives with no callback registered.
             chip_nvic_enable_irq(61);
             chip_nvic_set_pending(61);
         },
         "[CRASH][ISR USART1] velk_check failed"},
    };
    for(const Case& c : cases) {
        SimRunResult r = sim_run([&] {
            hal_sim_capture_console();
            hal_sim_boot([&] { c.body(); });
        });
        EXPECT_EQ(r.exit_code, CHIP_EXIT_RESET) << c.name << "\n" << r.describe();
        // A search, not a comparison, because the captured console also carries the boot's log
        // lines.
        EXPECT_NE(r.output.find(c.crash), std::string::npos) << c.name << "\n" << r.output;
    }
}

// Raises faults with chosen status bits and compares the decoded report, which must name the
// exception as the crashing context.
TEST(HalInterrupt, FaultReports) {
    struct Case {
        const char* name;
        // The status bits and the address the chip reports. The address is printed when the
        // matching valid bit is set, even if it is 0, as in the bus case. A small address such as
        // 0x10 reads as a NULL dereference, whereas 0x20001000 is described as a possible stack
        // overflow.
        uint32_t exception, cfsr, address;
        // Asks for the state in which the separate fault exceptions are still off. The fault
        // itself is raised after the late init in both situations.
        bool before_init;
        const char* report;
    } cases[] = {
        {"null write", CHIP_EXCEPTION_MEMMANAGE, CHIP_SCB_CFSR_DACCVIOL | CHIP_SCB_CFSR_MMARVALID, 0x10, false,
         "\r\n\033[0;31mMem fault:\r\n - data access violation\r\n -- at 0x10\r\n"
         " -- NULL pointer dereference\033[0m\r\n\r\n\033[0;31m[CRASH][ISR MemMgmt] MemManage"},
        {"stack guard", CHIP_EXCEPTION_MEMMANAGE,
         CHIP_SCB_CFSR_MSTKERR | CHIP_SCB_CFSR_DACCVIOL | CHIP_SCB_CFSR_MMARVALID, 0x20001000, false,
         "Mem fault:\r\n - stacking for exception entry\r\n - data access violation\r\n -- at "
         "0x20001000\r\n -- MPU fault, possibly stack overflow\033[0m\r\n"},
        {"bus", CHIP_EXCEPTION_BUSFAULT, CHIP_SCB_CFSR_PRECISERR | CHIP_SCB_CFSR_BFARVALID, 0, false,
         "\r\n\033[0;31mBus fault:\r\n - precise data access\r\n -- at 0x0\r\n -- NULL pointer "
         "dereference\033[0m\r\n\r\n\033[0;31m[CRASH][ISR BusFault] BusFault"},
        {"usage", CHIP_EXCEPTION_USAGEFAULT, CHIP_SCB_CFSR_DIVBYZERO | CHIP_SCB_CFSR_UNDEFINSTR, 0, false,
         "\r\n\033[0;31mUsage fault\r\n - division by zero\r\n - undefined instruction\r\n\033[0m"
         "\r\n\033[0;31m[CRASH][ISR UsageFault] UsageFault"},
        // Before the separate fault exceptions are enabled, a fault escalates.
        {"escalated", CHIP_EXCEPTION_MEMMANAGE, CHIP_SCB_CFSR_DACCVIOL, 0, true,
         "[CRASH][ISR HardFault] HardFault"},
    };
    for(const Case& c : cases) {
        SimRunResult r = sim_run([&] {
            hal_sim_capture_console();
            hal_sim_boot([&] {
                // Clearing the enable bits that the init had set makes the memory fault escalate,
                // so the report must say HardFault instead of MemMgmt.
                if(c.before_init) chip_scb_set_shcsr(0);
                chip_raise_fault(c.exception, c.cfsr, c.address);
                // Reached only if the fault comes back to the thread. The run would then end with
                // exit code 0 and fail the reset expectation.
                sim_harness_print("returned\n");
            });
        });
        EXPECT_EQ(r.exit_code, CHIP_EXIT_RESET) << c.name << "\n" << r.describe();
        EXPECT_NE(r.output.find(c.report), std::string::npos) << c.name << "\n" << r.output;
        // A fault report must leave out the stack watermark text altogether, whichever fault it
        // was.
        EXPECT_EQ(r.output.find("stack watermark"), std::string::npos) << c.name;
    }
}

// ---- Non-volatile record ------------------------------------------------------------------------

TEST(HalNvm, ValidationResetAndMigration) {
    // Blank leaves the memory zeroed. WrongMagic and VersionZero each spoil one header field while
    // the other stays valid, so either field alone must be enough to cause a reset. Version1 and
    // Version2 are both accepted.
    enum Setup { Blank, WrongMagic, VersionZero, Version1, Version2 };
    struct Case {
        Setup setup;
        // Whether the boot is expected to discard the stored fields. Version 1 is not discarded:
        // its header is raised to version 2 and the fields stay.
        bool reset;
    } cases[] = {{Blank, true}, {WrongMagic, true}, {VersionZero, true}, {Version1, false}, {Version2, false}};
    for(const Case& c : cases) {
        SimRunResult r = sim_run([&] {
            hal_sim_capture_console();
            NvmData* d = record();
            // Clears the whole backup memory, not just the record, so that each setup starts from
            // the same zeros and the fields below are the only ones set.
            std::memset(d, 0, CHIP_BKPSRAM_SIZE);
            if(c.setup != Blank) {
                // The wrong magic differs from the right one in its last digit, so a check of the
                // upper part alone would let it through.
                d->header.magic = c.setup == WrongMagic ? 0xB00B0004 : 0xB00B0005;
                d->header.version = c.setup == VersionZero ? 0 : c.setup == Version1 ? 1 : 2;
                d->flags = 0x0A; // detailed file names, shipping mode
                d->boot_mode = 1;
                d->fault_data = 0x12345678;
                d->switch_pos = 7;
            }
            hal_sim_boot([] {
                const uint8_t* b = (const uint8_t*)record();
                std::string hex;
                // Dumps the first 24 bytes as hex, lowest address first, so words appear
                // little-endian: magic 0xB00B0005 prints as 05000bb0. The comma keeps both nibbles
                // inside the unbraced loop, high nibble first.
                for(int i = 0; i < 24; i++) hex += "0123456789abcdef"[b[i] >> 4], hex += "0123456789abcdef"[b[i] & 15];
                sim_harness_print("\nrecord %s\n", hex.c_str());
                // The record holds the version pointer as 32 bits, so the host pointer is cut to
                // the same width before the comparison. It is compared here instead of dumped
                // because its value depends on the build.
                uint32_t version = (uint32_t)(uintptr_t)version_get();
                sim_harness_print("version %d\n", record()->version == version);
                // Flag 40 lies beyond the 32 bits of the flags word and must read as clear.
                sim_harness_print("boot %d detailed %d debug %d flag40 %d\n", velk_hal_nvm_get_boot_mode(),
                                  velk_hal_nvm_is_flag_set(VelkHalNvmFlagDetailedFilename),
                                  velk_hal_nvm_is_flag_set(VelkHalNvmFlagDebug),
                                  velk_hal_nvm_is_flag_set((VelkHalNvmFlag)40));
                // Lets two more simulated milliseconds pass, because returning from the body ends
                // the scenario at once.
                velk_delay_ms(2);
            });
        });
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        // Counted instead of searched, so a reset that is logged twice fails as well.
        EXPECT_EQ(count(r.output, "[VelkHalNvm] \033[0mData was reset\r\n"), c.reset ? 1u : 0u) << c.setup;
        EXPECT_NE(r.output.find("[VelkHalNvm] \033[0mInit OK\r\n"), std::string::npos);
        EXPECT_NE(r.output.find("version 1\n"), std::string::npos) << r.output;
        if(c.reset) {
            // After a reset the header is valid again, with the right magic and version 2, and the
            // next 16 bytes are zero.
            EXPECT_NE(r.output.find("record 05000bb002000000" + std::string(32, '0') + "\n"),
                      std::string::npos) << r.output;
            EXPECT_NE(r.output.find("boot 0 detailed 0 debug 0 flag40 0\n"), std::string::npos);
        } else {
            // Flags, boot mode, fault data and the main firmware's switch position survive.
            EXPECT_NE(r.output.find("record 05000bb0020000000a000000010000007856341207000000\n"),
                      std::string::npos) << r.output;
            EXPECT_NE(r.output.find("boot 1 detailed 1 debug 0 flag40 0\n"), std::string::npos);
        }
    }
}

TEST(HalNvm, DebugFlagAndDebuggerHaltInsteadOfReboot) {
    struct Case {
        const char* name;
        bool debug_flag, debugger;
        // A halted run ends with 3, the code passed to kern_set_halt_exit_code below, which tells
        // a halt apart from a reset and from a normal end.
        int exit_code;
    } cases[] = {{"normal", false, false, CHIP_EXIT_RESET},
                 {"debug flag", true, false, 3},
                 {"debugger", false, true, 3}};
    for(const Case& c : cases) {
        SimRunResult r = sim_run([&] {
            hal_sim_capture_console();
            NvmData* d = record();
            // The header has to be valid, otherwise the boot would reset the record and clear the
            // debug flag before it could have an effect.
            d->header.magic = VELK_HAL_NVM_MAGIC;
            d->header.version = 2;
            d->flags = c.debug_flag ? 1u << VelkHalNvmFlagDebug : 0;
            chip_set_debugger_attached(c.debugger);
            kern_set_halt_exit_code(3);
            hal_sim_boot([&] {
                // Keeps bits 1 and 2 of the register. The debug flag must set both, while an
                // attached debugger alone leaves them 0.
                sim_harness_print("dbgmcu %u\n", chip_dbgmcu_get_cr() & 6u);
                VELK_LOG_D("Test", "debug line");
                velk_crash("boom");
            });
        });
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.describe() << r.output;
        // Debug lines must follow the stored flag and not the debugger, so the debugger case
        // expects none.
        EXPECT_EQ(r.output.find("debug line") != std::string::npos, c.debug_flag) << c.name << r.output;
        EXPECT_NE(r.output.find(c.debug_flag ? "dbgmcu 6" : "dbgmcu 0"), std::string::npos) << c.name;
        bool halted = c.exit_code != CHIP_EXIT_RESET;
        // Exactly one of the two endings may appear: the halt message with a flag or debugger, the
        // reboot message otherwise.
        EXPECT_EQ(r.output.find("System halted. Connect debugger for more info") != std::string::npos, halted) << r.output;
        EXPECT_EQ(r.output.find("Rebooting system.") != std::string::npos, !halted);
    }
}

TEST(HalNvm, FaultDataSurvivesTheResetInTheFile) {
    // The process id in the name keeps test processes that run at the same time from sharing a
    // file.
    auto path = std::filesystem::temp_directory_path() / ("hal_nvm_" + std::to_string(getpid()) + ".bin");
    std::filesystem::remove(path);
    SimRunResult crash = sim_run([&] {
        // The store is opened before the boot so that the record comes from the file. Being
        // static, it isn't tied to the frame of this lambda, which a crash does not leave in the
        // normal way.
        static BoardNvm nvm;
        SIM_CHECK(nvm.open({path.string(), BoardNvmContentKeep, 1}));
        hal_sim_boot([] { velk_crash("boom"); });
    });
    EXPECT_EQ(crash.exit_code, CHIP_EXIT_RESET) << crash.describe();
    SimRunResult next = sim_run([&] {
        hal_sim_capture_console();
        static BoardNvm nvm;
        SIM_CHECK(nvm.open({path.string(), BoardNvmContentKeep, 1}));
        // The crash routine stored where its message lies ("Check serial logs" outside flash).
        sim_harness_print("\nfault %d\n", record()->fault_data != 0);
        hal_sim_boot([] { velk_delay_ms(2); });
    });
    EXPECT_EQ(next.exit_code, 0) << next.describe();
    EXPECT_NE(next.output.find("fault 1\n"), std::string::npos) << next.output;
    // A reset here would mean that the header had not come through the file intact.
    EXPECT_EQ(next.output.find("Data was reset"), std::string::npos) << next.output;
    std::filesystem::remove(path);
}

// ---- Identity -----------------------------------------------------------------------------------

TEST(HalVersion, OtpBlocksAndHardwareTarget) {
    struct Case {
        const char* name;
        BoardOtpContent content;
        uint8_t target;
        // Spoils one byte of the first block after the store has been opened. The stored target is
        // 23 in that case, so the expected 22 can only be the fallback.
        bool wrong_index;
        const char* expected;
    } cases[] = {
        {"provisioned", BoardOtpContentProvisioned, 22, false,
         "valid 1000 model MRVN-D01 hw 1.F22.B0.C0 target 22 mac 024d56000001"},
        {"other target", BoardOtpContentProvisioned, 23, false,
         "valid 1000 model MRVN-D01 hw 1.F23.B0.C0 target 23 mac 024d56000001"},
        // Without block 1: the image's own target, and a MAC from the prefix and the unique id.
        {"blank", BoardOtpContentBlank, 22, false,
         "valid 0000 model Unknown hw Unknown target 22 mac 024d56363738"},
        {"wrong index", BoardOtpContentProvisioned, 23, true,
         "valid 0000 model Unknown hw Unknown target 22 mac 024d56363738"},
    };
    for(const Case& c : cases) {
        SimRunResult r = sim_run([&] {
            static BoardOtp otp;
            SIM_CHECK(otp.open({"", c.content, c.target}));
            // Has to come after open, which provides the contents, and before the boot, which
            // validates them. The one changed byte makes the first block invalid, and the others
            // are then reported invalid too.
            if(c.wrong_index) ((uint8_t*)(void*)chip_memory_map(CHIP_OTP_BASE, 4))[2] = 2;
            hal_sim_boot([] {
                const VelkHalVersionState* s = velk_hal_version_get_state();
                // Twelve hex digits and the terminator. Each snprintf may write three bytes, and
                // its terminator is overwritten by the next pair.
                char mac[13];
                for(int i = 0; i < 6; i++) snprintf(mac + 2 * i, 3, "%02x", s->usb_mac[i]);
                sim_harness_print("valid %d%d%d%d model %s hw %s target %u mac %s\n", s->otp1_valid,
                                  s->otp2_valid, s->otp3_valid, s->otp4_valid, s->model_code,
                                  s->hw_version_code, velk_hal_version_get_hw_target(), mac);
                // The unique id is kept last byte first.
                sim_harness_print("uid %02x%02x\n", s->hw_uid[0], s->hw_uid[11]);
            });
        });
        ASSERT_EQ(r.exit_code, 0) << c.name << r.describe();
        EXPECT_EQ(lines(r.output), (std::vector<std::string>{c.expected, "uid 3631"})) << c.name;
    }
}

// ---- Clock, cycle counter, memory protection, memory ---------------------------------------------

TEST(HalCortex, ClockCycleCounterAndStackGuard) {
    SimRunResult r = sim_run([] {
        hal_sim_boot(
            [] {
                sim_harness_print("late %u %u\n", velk_hal_cpu_get_cycles_per_us(),
                                  velk_hal_clock_get_freq(VelkHalClockHwSdMmc12));
                uint32_t c0 = velk_hal_cpu_get_cycle_count();
                velk_delay_us(250);
                uint32_t c1 = velk_hal_cpu_get_cycle_count();
                // 250 us at 160 cycles per us is 40000 cycles, with up to 3 us (480 cycles)
                // allowed on top. The unsigned subtraction stays right if the counter wraps in
                // between.
                sim_harness_print("cycles %d\n", c1 - c0 >= 40000 && c1 - c0 <= 40000 + 3 * 160);
                // The guard is 32 bytes long and starts on a 32-byte boundary. An unaligned base
                // is rounded up, so 0x20001004 and 0x2000101F both give 0x20001020. Rounding down
                // would cover bytes that lie before the stack.
                for(uintptr_t base : {0x20001000u, 0x20001004u, 0x2000101Fu}) {
                    velk_hal_mpu_set_stack_protection((uint32_t*)base);
                    ChipMpuRegion reg = chip_mpu_get_region(VelkHalMpuRegionStack);
                    sim_harness_print("guard %x %x %d\n", reg.base, reg.limit, reg.access == CHIP_MPU_ACCESS_RO_PRIV);
                }
                ChipMpuRegion null_region = chip_mpu_get_region(VelkHalMpuRegionNull);
                sim_harness_print("null %x %x %d\n", null_region.base, null_region.limit, null_region.execute_never);
                const VelkMemoryRegion* heap = velk_hal_memory_get_region(0);
                sim_harness_print("heap %zu %d\n", heap->size_bytes, velk_hal_memory_alloc(16) == NULL);
            },
            true, [] { sim_harness_print("early %u\n", velk_hal_cpu_get_cycles_per_us()); });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(lines(r.output), (std::vector<std::string>{
                                   "early 4", "late 160 160000000", "cycles 1", "guard 20001000 2000101f 1",
                                   "guard 20001020 2000103f 1", "guard 20001020 2000103f 1",
                                   "null 0 fffff 1", "heap 2066000 1"}));
}

// ---- Real-time clock ----------------------------------------------------------------------------

namespace {
// The date and the timestamp come from two separate reads, so a second may turn over between them.
void print_now(const char* what) {
    DateTimeMs t = velk_hal_rtc_get_datetime();
    sim_harness_print("%s %04u-%02u-%02u %u %02u:%02u:%02u.%03u %u\n", what, t.year, t.month, t.day,
                      t.weekday, t.hour, t.minute, t.second, t.milliseconds, velk_hal_rtc_get_timestamp());
}
} // namespace

TEST(HalRtc, StartsIn2026KeepsTimeAndPersists) {
    auto path = std::filesystem::temp_directory_path() / ("hal_rtc_" + std::to_string(getpid()) + ".bin");
    std::filesystem::remove(path);
    SimRunResult first = sim_run([&] {
        static BoardNvm nvm;
        SIM_CHECK(nvm.open({path.string(), BoardNvmContentKeep, 1}));
        hal_sim_boot([] {
            print_now("start");
            // The milliseconds fit a clock that counts in 1/256 s: 4/256 prints as 015 and 131/256
            // as 511. That is why the two readings differ by 1496 ms and not by 1499.
            velk_delay_ms(1499);
            print_now("later");
            // The weekday sits between the day and the hour. It is 6 for this Saturday, as 1
            // January 2026, a Thursday, prints 4.
            DateTimeMs set = {2030, 6, 15, 6, 12, 34, 56, 250};
            velk_hal_rtc_set_datetime(&set);
            print_now("set");
            // The clock runs for ten seconds after being set, from 12:34:56.250 to 12:35:06.250,
            // which is where the second run picks it up.
            velk_delay_ms(10000);
        });
    });
    ASSERT_EQ(first.exit_code, 0) << first.describe();
    EXPECT_EQ(lines(first.output), (std::vector<std::string>{
                                       // The late init's log lines on the console take 3 ms.
                                       // The late init's console lines took 11 ms of the first second.
                                       "start 2026-01-01 4 00:00:00.015 1767225600",
                                       "later 2026-01-01 4 00:00:01.511 1767225601",
                                       "set 2030-06-15 6 12:34:56.250 1907757296",
                                   }));
    // The next boot finds the marker and the clock still running from where it was.
    SimRunResult second = sim_run([&] {
        static BoardNvm nvm;
        SIM_CHECK(nvm.open({path.string(), BoardNvmContentKeep, 1}));
        hal_sim_boot([] { print_now("next"); });
    });
    ASSERT_EQ(second.exit_code, 0) << second.describe();
    // The 27 characters end at the point after the seconds. The milliseconds are left out because
    // they depend on how long the boot takes.
    EXPECT_EQ(second.output.substr(0, 27), "next 2030-06-15 6 12:35:06.") << second.output;
    std::filesystem::remove(path);
}

// ---- Clock security -------------------------------------------------------------------------------

TEST(HalInterrupt, ClockSecurityEvents) {
    struct Case {
        const char* name;
        void (*inject)();
        int exit_code;
    } cases[] = {
        {"HSE failure resets", [] { chip_rcc_inject_hse_failure(); }, CHIP_EXIT_RESET},
        {"LSE dead resets", [] { chip_rcc_inject_lse_failure(false); }, CHIP_EXIT_RESET},
        // The crystal still runs: the clock-security system is switched on again, no reset.
        {"LSE alive", [] { chip_rcc_inject_lse_failure(true); }, 0},
    };
    for(const Case& c : cases) {
        SimRunResult r = sim_run([&] {
            hal_sim_boot([&] {
                // Switched on by the test itself, so the value printed below shows that the
                // failure handling turned it on again.
                chip_rcc_lse_css_enable(true);
                c.inject();
                sim_harness_print("css %d\n", chip_rcc_lse_css_is_enabled());
            });
        });
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << r.describe();
        if(c.exit_code == 0) {
            EXPECT_EQ(r.output, "css 1\n") << c.name;
        } else {
            // The print after the injection must not be reached. The console isn't captured here,
            // so the output is empty.
            EXPECT_EQ(r.output, "") << c.name;
        }
    }
}

// The crash report goes out with interrupts masked while other threads' timeouts fall due.
TEST(HalSerialConsole, CrashReportWhileTimersAreDue) {
    SimRunResult r = sim_run(
        [] {
            hal_sim_capture_console();
            hal_sim_boot([] {
                VelkThread* busy = velk_thread_alloc_ex(
                    "Busy", 4096,
                    [](void*) -> int32_t {
                        // A high-priority thread that wakes every millisecond. At 230400 baud
                        // about 23 bytes go out per millisecond, so several of its timeouts fall
                        // due while the report is being sent.
                        for(;;) velk_delay_ms(1);
                    },
                    nullptr);
                velk_thread_set_priority(busy, VelkThreadPriorityHigh);
                velk_thread_start(busy);
                velk_crash("boom");
            });
        },
        20);
    EXPECT_EQ(r.exit_code, CHIP_EXIT_RESET) << r.describe();
    EXPECT_NE(r.output.find("[CRASH][Init] boom"), std::string::npos) << r.output;
    // Looks for the very end of the report, so one that was cut off halfway would fail.
    EXPECT_NE(r.output.find("Rebooting system.\r\n\033[0m\r\n"), std::string::npos) << r.output;
}
