// The internal flash of the simulated board: a file of the chip's geometry (2 MiB by default, or
// 4 MiB; 8 KiB pages, erased 0xFF), mapped into the chip's flash controller and kept up to date
// as the firmware erases and programs, so that the next run boots on what this one wrote.
#pragma once

#include <chip/flash_ctrl_sim.h>

#include <cstdint>
#include <string>

struct FlashModelConfig {
    std::string path;             // "" keeps the flash in memory only
    uint64_t size = 2ull << 20;   // 2 MiB or 4 MiB
    std::string faults;           // comma-separated: program-error[=N], bit-flip[=N], busy-stuck
    ChipFlashTiming timing = chip_flash_default_timing();
};

// Fault options: "program-error" fails the first programming operation (quad-word or burst) with
// PROGERR, "program-error=N" the N-th; "bit-flip[=N]" flips a bit of the N-th (default first)
// programming operation's data; "busy-stuck" keeps BSY set forever. False with a one-line message
// on an unknown option.
bool flash_model_parse_faults(const std::string& text, ChipFlashFaults& out, std::string& error);

// Opens (or creates, erased) the file, checks its size, attaches it to the flash controller and
// sets the chip's flash-size word. False with a one-line message when that fails.
bool flash_model_open(const FlashModelConfig& config, std::string& error);
// Flushes and unmaps the file; the controller is detached.
void flash_model_close();
// The flash bytes (for tests and tools), or nullptr when not open.
uint8_t* flash_model_data();
uint64_t flash_model_size();
// The model's counters as a JSON object: page_erase_seconds, quadword_program_seconds,
// pages_erased, quadwords_programmed, bursts_programmed, busy_seconds.
std::string flash_model_report_json();
