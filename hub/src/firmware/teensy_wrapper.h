#ifndef KORVA_TEENSY_WRAPPER_H
#define KORVA_TEENSY_WRAPPER_H

/* The arm board's loader: reads an Intel HEX image, waits for the HalfKay
 * USB boot loader and writes the image to it, shaped as a command-line tool
 * whose exits return, whose output goes to a host callback and whose last
 * error and progress can be read back. Not re-entrant: the host serialises
 * every call. */

#ifdef __cplusplus
extern "C" {
#endif

/* level 1: what the tool meant for standard error, 0 otherwise. The text is
 * valid during the call only. */
typedef void (*teensy_output_fn)(int level, const char* message);
/* Non-zero to accept the boot-loader device with libusb's bus and device names. */
typedef int (*teensy_device_filter)(const char* bus_dirname, const char* device_filename);

/* 0 on success, 1 on any failure; no argument past argc is read. */
int teensy_loader_cli(int argc, char** argv);
/* The data bytes of a Teensy 4.1 image, or -1 (no file), -2 (not a valid
 * image), -3 (an empty one); no USB traffic. */
int teensy_verify_hex(const char* path);
void teensy_set_log_callback(teensy_output_fn callback);
/* 0: no limit; a negative value waits the longest there is. */
void teensy_set_wait_timeout_ms(int ms);
/* Kept across runs like the callback; null accepts every device. */
void teensy_set_device_filter(teensy_device_filter accept);
const char* teensy_last_error(void);
int teensy_write_started(void);
int teensy_blocks_written(void);
int teensy_block_size(void);
int teensy_expected_blocks(void);

/* The loader's only pause, in a unit of its own so that tests can put a
 * virtual clock in its place. */
void teensy_delay(double seconds);

#ifdef __cplusplus
}
#endif

#endif
