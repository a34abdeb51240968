// The chip's memories on the device: a device address is the processor's address.
#include <port/chip/chip_memory.h>

extern "C" volatile void* chip_memory_map(uint32_t address, size_t size) {
    (void)size;
    return reinterpret_cast<volatile void*>(address);
}
