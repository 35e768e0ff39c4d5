#include "descriptors/stream.h"

#include <errno.h>
#include <string.h>

FILE* descriptors_open_stream(const char* path, const char* mode) {
    /* glibc's "e" opens the stream's descriptor with O_CLOEXEC. */
    char with_e[16];
    const size_t n = strlen(mode);
    if (n + 2 > sizeof with_e) {
        errno = EINVAL;
        return NULL;
    }
    memcpy(with_e, mode, n);
    with_e[n] = 'e';
    with_e[n + 1] = '\0';
    return fopen(path, with_e);
}
