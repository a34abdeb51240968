// The C library's system calls on the device: abort and failed assertions end in the crash
// routine, output goes to the log's raw output, and there are no files, processes or signals.
#include <core/check.h>
#include <core/log.h>

#include <port/kernel.h>

#include <errno.h>
#include <stdint.h>

extern "C" {

void abort(void) { velk_crash("AbortHandler"); }

void __assert_func(const char* file, int line, const char* function, const char* expression) {
    (void)file;
    (void)line;
    (void)function;
    velk_crash(expression);
}

int _write(int fd, const char* data, int size) {
    (void)fd;
    velk_log_tx(reinterpret_cast<const uint8_t*>(data), size_t(size));
    return size;
}

// There are no files behind the C library's streams (cJSON's sscanf reads from a string, which
// links the stream code that could call these).
int _read(int fd, char* data, int size) {
    (void)fd;
    (void)data;
    (void)size;
    errno = EBADF;
    return -1;
}

int _lseek(int fd, int offset, int whence) {
    (void)fd;
    (void)offset;
    (void)whence;
    errno = EBADF;
    return -1;
}

int _close(int fd) {
    (void)fd;
    errno = EBADF;
    return -1;
}

void _exit(int code) { kern_exit(code); }

int _kill(int pid, int signal) {
    (void)pid;
    (void)signal;
    errno = EINVAL;
    return -1;
}

int _getpid(void) { return 1; }

} // extern "C"
