/* The board loader's pause: the one place it waits. Tests link a virtual
 * clock in its place. */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <time.h>

#include "firmware/teensy_wrapper.h"

void teensy_delay(double seconds) {
    if (!(seconds > 0)) return;
    struct timespec t;
    t.tv_sec = (time_t)seconds;
    t.tv_nsec = (long)((seconds - (double)t.tv_sec) * 1e9);
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}
