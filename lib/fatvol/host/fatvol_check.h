// Consistency walk of a mounted volume (the card tool's check, the tests).
#pragma once

#include <lib/fatvol/fatvol.h>

#include <cstdint>
#include <string>
#include <vector>

struct FatvolCheckReport {
    uint64_t files = 0;
    uint64_t directories = 0;
    uint64_t bytes = 0;
    uint64_t lost_clusters = 0; // allocated, but used by nothing
    uint64_t errors = 0;
    std::vector<std::string> messages;
};

// True when the volume has no error (lost clusters are reported, not errors).
bool fatvol_check_volume(FATFS* fs, const std::string& name, FatvolCheckReport* report);
const char* fatvol_result_text(FRESULT res);
