#!/usr/bin/env bash
# Lists the undefined symbols of the firmware libraries and fails on any call into host
# allocation, host I/O or threads: firmware code reaches the platform only through hal/ and the
# kernel port, and allocates only from the core heap.
set -euo pipefail
[ $# -gt 0 ] || exit 0
forbidden='^(malloc|calloc|realloc|free|strdup|strndup|posix_memalign|aligned_alloc|memalign|valloc|_Zn[wa][mj].*|_Zd[la]Pv.*|__cxa_throw|__cxa_allocate_exception|__cxa_begin_catch|__dynamic_cast|_ZTI.*|fopen|fopen64|fclose|fread|fwrite|fgets|fputs|fputc|fprintf|printf|vprintf|vfprintf|puts|putchar|getchar|fflush|open|open64|openat|close|read|write|pread|pread64|pwrite|pwrite64|lseek|lseek64|mmap|mmap64|munmap|stat|fstat|stat64|fstat64|unlink|mkdir|opendir|readdir|pthread_.*|sem_.*|nanosleep|usleep|sleep|clock_gettime|gettimeofday|time|exit|_exit|getenv|system|fork|_ZNSt6thread.*|_ZSt4cout|_ZSt4cerr|_ZNSo.*|_ZNSi.*|_ZNSt[0-9]*basic_ios.*|_ZNSt8ios_base.*)$'
bad=0
for lib in "$@"; do
  # nm -u per object keeps the object's name in the report.
  out=$("${NM:-nm}" -u -A --format=posix "$lib" 2>/dev/null | awk '{print $1" "$2}' | while read -r where sym; do
    sym=${sym%@*}
    if [[ $sym =~ $forbidden ]]; then echo "$where $sym"; fi
  done)
  if [ -n "$out" ]; then
    echo "firmware-check: host calls in firmware code:" >&2
    echo "$out" >&2
    bad=1
  fi
done
exit $bad
