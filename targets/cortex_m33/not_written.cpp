// What a call into a part not written for this target does: it names itself and stops the system.
#include <core/log.h>

#include <port/kernel.h>

extern "C" {

const char* volatile m33_not_written_name; // for a debugger

void m33_not_written(const char* name) {
    kern_disable_interrupts();
    m33_not_written_name = name;
    velk_log_puts("\r\n[STOP] not written for this target: ");
    velk_log_puts(name);
    velk_log_puts("\r\n");
    kern_exit(70);
}

void m33_vector_table_mismatch(uint32_t exception) {
    kern_disable_interrupts();
    velk_log_puts("\r\n[STOP] the hardware layer's vector table differs from the image's at ");
    velk_log_putu32(exception);
    velk_log_puts("\r\n");
    kern_exit(71);
}

} // extern "C"
