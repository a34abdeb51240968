// Watches the bytes the firmware sends on the debug console, to learn what the device showed:
// whether a crash report was printed.
#pragma once

#include <chip/chip_usart.h>

#include <cstdint>
#include <string>

class SimConsoleWatch {
public:
    // Monitors the port's transmit line beside whatever sink it has.
    void attach(ChipUsartId id);
    void feed(uint8_t byte);
    bool crashed() const { return crashed_; }

private:
    static void monitor(void* context, uint8_t byte, uint32_t baud);
    std::string tail_;
    bool crashed_ = false;
};
