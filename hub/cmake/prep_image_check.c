/* Configure-time check of the intermediate image: exits 0 when the board
 * loader accepts the file as a Teensy 4.1 image with data in it. */
#include <stdio.h>

#include "firmware/teensy_wrapper.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int bytes = teensy_verify_hex(argv[1]);
    if (bytes <= 0) {
        printf("check result %d: %s\n", bytes, teensy_last_error());
        return 1;
    }
    return 0;
}
