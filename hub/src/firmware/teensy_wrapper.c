/* The arm board's loader for the HalfKay boot loader. Every exit of a run
 * longjmps back to its entry point; jumps go only between C frames, and the
 * host's callback never jumps. */
#define _DEFAULT_SOURCE
#include "firmware/teensy_wrapper.h"

#include <setjmp.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <usb.h>

#include "descriptors/stream.h"

#ifndef KORVA_LOADER_DOC_URL
#define KORVA_LOADER_DOC_URL "https://www.pjrc.com/teensy/loader_cli.html"
#endif

#define MAX_MEMORY_SIZE 0x1000000
#define MAX_BLOCK_SIZE 2048
#define MESSAGE_SIZE 2048
#define LAST_ERROR_SIZE 512
#define HALFKAY_VENDOR 0x16C0
#define HALFKAY_PRODUCT 0x0478
#define REBOOTOR_PRODUCT 0x0477
#define SERIAL_PRODUCT 0x0483

static unsigned char firmware_image[MAX_MEMORY_SIZE];
static unsigned char firmware_mask[MAX_MEMORY_SIZE];
static uint32_t extended_addr;
static int byte_count;
static int end_record_seen;
static int code_size;
static int block_size;
static const char* filename;
static int boot_only;
static int verbose;
static int wait_for_device_to_appear;
static int hard_reboot_device;
static int soft_reboot_device;
static int reboot_after_programming = 1;
static int halfkay_wait_timeout_ms;
static usb_dev_handle* libusb_teensy_handle;
static char g_last_error[LAST_ERROR_SIZE];
static int g_last_error_complete;
static teensy_output_fn g_log_callback;
static teensy_device_filter g_device_filter;
static int g_write_started;
static int g_blocks_written;
static int teensy_exit_code;
static jmp_buf teensy_jmp_buf;

struct mcu_info {
    const char* name;
    int code_size;
    int block_size;
};

static const struct mcu_info MCUs[] = {
    {"at90usb162", 15872, 128},
    {"atmega32u4", 32256, 128},
    {"at90usb646", 64512, 256},
    {"at90usb1286", 130048, 256},
    {"mkl26z64", 63488, 512},
    {"mk20dx128", 131072, 1024},
    {"mk20dx256", 262144, 1024},
    {"mk66fx1m0", 1048576, 1024},
    {"mk64fx512", 524288, 1024},
    {"imxrt1062", 2031616, 1024},
    {"TEENSY2", 32256, 128},
    {"TEENSY2PP", 130048, 256},
    {"TEENSYLC", 63488, 512},
    {"TEENSY30", 131072, 1024},
    {"TEENSY31", 262144, 1024},
    {"TEENSY32", 262144, 1024},
    {"TEENSY35", 524288, 1024},
    {"TEENSY36", 1048576, 1024},
    {"TEENSY40", 2031616, 1024},
    {"TEENSY41", 8126464, 1024},
    {"TEENSY_MICROMOD", 16515072, 1024},
    {NULL, 0, 0},
};

/* ---- output capture ------------------------------------------------------ */

static int only_line_ends(const char* text) {
    for (; *text; ++text)
        if (*text != '\r' && *text != '\n') return 0;
    return 1;
}

static void teensy_emit(int level, const char* text) {
    if (level == 1) {
        size_t len = strlen(text);
        if (only_line_ends(text)) {
            if (g_last_error_complete) len = 0;
        } else if (g_last_error_complete) {
            g_last_error[0] = '\0';
            g_last_error_complete = 0;
        }
        if (len > 0) {
            size_t have = strlen(g_last_error);
            size_t room = LAST_ERROR_SIZE - 1 - have;
            size_t n = len < room ? len : room;
            memcpy(g_last_error + have, text, n);
            g_last_error[have + n] = '\0';
            /* A text cut to fit still ends its message. */
            if (text[len - 1] == '\n') {
                size_t end = strlen(g_last_error);
                while (end > 0 && (g_last_error[end - 1] == '\n' || g_last_error[end - 1] == '\r')) --end;
                g_last_error[end] = '\0';
                g_last_error_complete = 1;
            }
        }
    }
    if (g_log_callback) g_log_callback(level, text);
}

static void teensy_vprintf_capture(int level, const char* format, va_list args) {
    char buffer[MESSAGE_SIZE];
    vsnprintf(buffer, sizeof buffer, format, args);
    teensy_emit(level, buffer);
}

static void teensy_printf_capture(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void teensy_printf_capture(const char* format, ...) {
    va_list args;
    va_start(args, format);
    teensy_vprintf_capture(0, format, args);
    va_end(args);
}

static void teensy_fprintf_capture(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void teensy_fprintf_capture(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    teensy_vprintf_capture(stream == stderr ? 1 : 0, format, args);
    va_end(args);
}

static void printf_verbose(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void printf_verbose(const char* format, ...) {
    if (!verbose) return;
    va_list args;
    va_start(args, format);
    teensy_vprintf_capture(0, format, args);
    va_end(args);
    fflush(stdout);
}

static void teensy_exit(int code) __attribute__((noreturn));
static void teensy_exit(int code) {
    teensy_exit_code = code;
    longjmp(teensy_jmp_buf, 1);
}

static void die(const char* format, ...) __attribute__((format(printf, 1, 2), noreturn));
static void die(const char* format, ...) {
    va_list args;
    va_start(args, format);
    teensy_vprintf_capture(1, format, args);
    va_end(args);
    teensy_emit(1, "\n");
    teensy_exit(1);
}

/* ---- options ------------------------------------------------------------- */

static void usage(const char* reason) __attribute__((noreturn));
static void usage(const char* reason) {
    if (reason) teensy_fprintf_capture(stderr, "%s\n\n", reason);
    teensy_fprintf_capture(stderr,
                           "Usage: teensy_loader_cli --mcu=<MCU> [-w] [-h] [-n] [-b] [-v] <file.hex>\n"
                           "\t-w : Wait for device to appear\n"
                           "\t-r : Use hard reboot if device not online\n"
                           "\t-s : Use soft reboot if device not online (Teensy 3.x & 4.x)\n"
                           "\t-n : No reboot after programming\n"
                           "\t-b : Boot only, do not program\n"
                           "\t-v : Verbose output\n"
                           "\n"
                           "Use `teensy_loader_cli --list-mcus` to list supported MCUs.\n"
                           "\n"
                           "For more information, please visit:\n"
                           "%s\n",
                           KORVA_LOADER_DOC_URL);
    teensy_exit(1);
}

static void list_mcus(void) __attribute__((noreturn));
static void list_mcus(void) {
    teensy_printf_capture("Supported MCUs are:\n");
    for (const struct mcu_info* m = MCUs; m->name; ++m) teensy_printf_capture(" - %s\n", m->name);
    teensy_exit(1);
}

static void read_mcu(const char* name) {
    if (!name) {
        teensy_fprintf_capture(stderr, "No MCU specified.\n");
        list_mcus();
    }
    for (const struct mcu_info* m = MCUs; m->name; ++m) {
        if (strcasecmp(name, m->name) == 0) {
            code_size = m->code_size;
            block_size = m->block_size;
            return;
        }
    }
    teensy_fprintf_capture(stderr, "Unknown MCU type \"%s\"\n", name);
    list_mcus();
}

static void parse_flag(const char* arg) {
    for (int i = 1; arg[i]; ++i) {
        switch (arg[i]) {
            case 'w': wait_for_device_to_appear = 1; break;
            case 'r': hard_reboot_device = 1; break;
            case 's': soft_reboot_device = 1; break;
            case 'n': reboot_after_programming = 0; break;
            case 'v': verbose = 1; break;
            case 'b': boot_only = 1; break;
            default:
                teensy_fprintf_capture(stderr, "Unknown flag '%c'\n\n", arg[i]);
                usage(NULL);
        }
    }
}

static void parse_options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!arg) continue;
        if (arg[0] == '-') {
            if (arg[1] == '-') {
                const char* name = arg + 2;
                if (strncasecmp(name, "mcu", 3) == 0 && (name[3] == '=' || name[3] == '\0')) {
                    if (name[3] == '=')
                        read_mcu(name + 4);
                    else
                        read_mcu(i + 1 < argc ? argv[++i] : NULL);
                } else if (strcasecmp(name, "help") == 0) {
                    usage(NULL);
                } else if (strcasecmp(name, "list-mcus") == 0) {
                    list_mcus();
                } else {
                    teensy_fprintf_capture(stderr, "Unknown option \"%s\"\n\n", arg);
                    usage(NULL);
                }
            } else if (strncmp(arg, "-mmcu=", 6) == 0) {
                read_mcu(arg + 6);
            } else {
                parse_flag(arg);
            }
        } else {
            filename = arg;
        }
    }
}

/* ---- Intel HEX ----------------------------------------------------------- */

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static int hex_byte(const char* s, unsigned int* value) {
    const int hi = hex_digit(s[0]);
    if (hi < 0) return 0;
    const int lo = hex_digit(s[1]);
    if (lo < 0) return 0;
    *value = (unsigned int)(hi * 16 + lo);
    return 1;
}

/* 1 when the line is a valid record (stored), 0 otherwise. */
static int parse_hex_line(const char* line) {
    const size_t length = strlen(line);
    if (line[0] != ':' || length < 11) return 0;
    unsigned int n = 0, addr_hi = 0, addr_lo = 0, type = 0, value = 0;
    if (!hex_byte(line + 1, &n)) return 0;
    size_t end = length;
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
    if (end != 11 + 2 * (size_t)n) return 0;
    if (!hex_byte(line + 3, &addr_hi) || !hex_byte(line + 5, &addr_lo) || !hex_byte(line + 7, &type)) return 0;
    unsigned int sum = n + addr_hi + addr_lo + type;
    unsigned char data[256];
    for (unsigned int i = 0; i < n; ++i) {
        if (!hex_byte(line + 9 + 2 * i, &value)) return 0;
        data[i] = (unsigned char)value;
        sum += value;
    }
    if (!hex_byte(line + 9 + 2 * n, &value)) return 0;
    sum += value;
    if ((sum & 0xFF) != 0) return 0;
    const uint32_t addr = (addr_hi << 8) | addr_lo;
    switch (type) {
        case 0: {
            const uint64_t last = (uint64_t)addr + extended_addr + n;
            if (last > (uint64_t)code_size || last > MAX_MEMORY_SIZE) return 0;
            byte_count += (int)n;
            for (unsigned int i = 0; i < n; ++i) {
                firmware_image[extended_addr + addr + i] = data[i];
                firmware_mask[extended_addr + addr + i] = 1;
            }
            return 1;
        }
        case 1:
            if (addr != 0 || n != 0) return 0;
            end_record_seen = 1;
            return 1;
        case 2:
            if (n != 2) return 0;
            extended_addr = ((uint32_t)data[0] << 12) | ((uint32_t)data[1] << 4);
            return 1;
        case 4:
            if (n != 2) return 0;
            extended_addr = ((uint32_t)data[0] << 24) | ((uint32_t)data[1] << 16);
            /* The Teensy 4 boards' flash images carry its base address. */
            if (code_size > 1048577 && block_size >= 1024 && extended_addr >= 0x60000000u &&
                (uint64_t)extended_addr < 0x60000000ull + (uint64_t)code_size)
                extended_addr -= 0x60000000u;
            return 1;
        case 3:
        case 5: return n == 4;
        default: return 0;
    }
}

static int read_intel_hex(const char* name) {
    byte_count = 0;
    if (code_size < 1 || code_size > MAX_MEMORY_SIZE || block_size < 1 || block_size > MAX_BLOCK_SIZE) return -2;
    end_record_seen = 0;
    memset(firmware_image, 0xFF, sizeof firmware_image);
    memset(firmware_mask, 0, sizeof firmware_mask);
    extended_addr = 0;
    FILE* fp = descriptors_open_stream(name, "r");
    if (!fp) return -1;
    char line[1024];
    int lineno = 0;
    while (!feof(fp)) {
        line[0] = '\0';
        if (!fgets(line, sizeof line, fp)) break;
        ++lineno;
        if (line[0] != '\0' && !parse_hex_line(line)) {
            teensy_fprintf_capture(stderr, "Intel HEX parse error at line %d\n", lineno);
            fclose(fp);
            return -2;
        }
        if (end_record_seen) break;
    }
    fclose(fp);
    if (!end_record_seen) return -2;
    if (byte_count == 0) return -3;
    return byte_count;
}

static int ihex_bytes_within_range(int begin, int end) {
    if (begin < 0 || begin >= MAX_MEMORY_SIZE) return 0;
    if (end >= MAX_MEMORY_SIZE) end = MAX_MEMORY_SIZE - 1;
    for (int i = begin; i <= end; ++i)
        if (firmware_mask[i]) return 1;
    return 0;
}

static void ihex_get_data(int addr, int len, unsigned char* bytes) {
    for (int i = 0; i < len; ++i) {
        const int a = addr + i;
        bytes[i] = (a >= 0 && a < MAX_MEMORY_SIZE && firmware_mask[a]) ? firmware_image[a] : 0xFF;
    }
}

static int memory_is_blank(int addr, int size) {
    for (int i = addr; i < addr + size && i < MAX_MEMORY_SIZE; ++i)
        if (firmware_mask[i] && firmware_image[i] != 0xFF) return 0;
    return 1;
}

/* ---- USB ----------------------------------------------------------------- */

static int accepted(struct usb_bus* bus, struct usb_device* dev) {
    return !g_device_filter || g_device_filter(bus->dirname, dev->filename);
}

static usb_dev_handle* open_usb_device(int vendor, int product) {
    usb_init();
    usb_find_busses();
    usb_find_devices();
    const int halfkay = vendor == HALFKAY_VENDOR && product == HALFKAY_PRODUCT;
    if (halfkay) {
        /* With two boards in their boot loaders the image could reach the
         * wrong one: write none. */
        int candidates = 0;
        for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
            for (struct usb_device* dev = bus->devices; dev; dev = dev->next)
                if (dev->descriptor.idVendor == vendor && dev->descriptor.idProduct == product && accepted(bus, dev))
                    ++candidates;
        if (candidates > 1) die("More than one HalfKay bootloader found; disconnect the other boards");
    }
    for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
        for (struct usb_device* dev = bus->devices; dev; dev = dev->next) {
            if (dev->descriptor.idVendor != vendor || dev->descriptor.idProduct != product) continue;
            if (halfkay && !accepted(bus, dev)) continue;
            usb_dev_handle* h = usb_open(dev);
            if (!h) {
                printf_verbose("Found device but unable to open\n");
                continue;
            }
            char driver[129];
            memset(driver, 0, sizeof driver);
            if (usb_get_driver_np(h, 0, driver, sizeof driver - 1) >= 0) {
                driver[sizeof driver - 1] = '\0';
                if (usb_detach_kernel_driver_np(h, 0) < 0) {
                    usb_close(h);
                    printf_verbose("Device is in use by \"%s\" driver\n", driver);
                    continue;
                }
            }
            if (usb_claim_interface(h, 0) < 0) {
                usb_close(h);
                printf_verbose("Unable to claim interface, check USB permissions\n");
                continue;
            }
            return h;
        }
    }
    return NULL;
}

static void teensy_close(void) {
    if (!libusb_teensy_handle) return;
    usb_release_interface(libusb_teensy_handle, 0);
    usb_close(libusb_teensy_handle);
    libusb_teensy_handle = NULL;
}

static int teensy_open(void) {
    teensy_close();
    libusb_teensy_handle = open_usb_device(HALFKAY_VENDOR, HALFKAY_PRODUCT);
    return libusb_teensy_handle != NULL;
}

static int teensy_write(void* buf, int len, double timeout) {
    if (!libusb_teensy_handle) return 0;
    while (timeout > 0) {
        const int r = usb_control_msg(libusb_teensy_handle, 0x21, 9, 0x0200, 0, (char*)buf, len, (int)(timeout * 1000.0));
        if (r >= 0) return 1;
        teensy_delay(0.01);
        timeout -= 0.01;
    }
    return 0;
}

static int hard_reboot(void) {
    usb_dev_handle* rebootor = open_usb_device(HALFKAY_VENDOR, REBOOTOR_PRODUCT);
    if (!rebootor) return 0;
    char command[] = "reboot";
    const int r = usb_control_msg(rebootor, 0x21, 9, 0x0200, 0, command, 6, 100);
    usb_release_interface(rebootor, 0);
    usb_close(rebootor);
    return r >= 0;
}

static int soft_reboot(void) {
    usb_dev_handle* serial = open_usb_device(HALFKAY_VENDOR, SERIAL_PRODUCT);
    if (!serial) {
        teensy_printf_capture("Error opening USB device: %s\n", usb_strerror());
        return 0;
    }
    /* CDC SET_LINE_CODING at 134 baud: the board's signal to restart into
     * its boot loader. */
    char line_coding[] = {(char)0x86, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08};
    const int r = usb_control_msg(serial, 0x21, 0x20, 0, 0, line_coding, sizeof line_coding, 10000);
    usb_release_interface(serial, 0);
    usb_close(serial);
    if (r < 0) {
        teensy_printf_capture("Unable to soft reboot with USB error: %s\n", usb_strerror());
        return 0;
    }
    return 1;
}

static void boot(unsigned char* buf, int write_size) {
    printf_verbose("Booting\n");
    memset(buf, 0, (size_t)write_size);
    buf[0] = 0xFF;
    buf[1] = 0xFF;
    buf[2] = 0xFF;
    if (!teensy_write(buf, write_size, 0.5)) die("error sending boot command to Teensy\n");
}

/* ---- the run ------------------------------------------------------------- */

static void reset_run_state(void) {
    boot_only = verbose = wait_for_device_to_appear = hard_reboot_device = soft_reboot_device = 0;
    reboot_after_programming = 1;
    g_write_started = 0;
    g_blocks_written = 0;
    g_last_error[0] = '\0';
    g_last_error_complete = 0;
    filename = NULL;
    code_size = 0;
    block_size = 0;
}

static void oldmain(int argc, char** argv) {
    static unsigned char buf[MAX_BLOCK_SIZE + 64];
    parse_options(argc, argv);
    if (!filename && !boot_only) usage("Filename must be specified");
    if (!code_size) usage("MCU type must be specified");
    printf_verbose("Teensy Loader, Command Line, Version 2.3\n");
    const int write_size = (block_size == 512 || block_size == 1024) ? block_size + 64 : block_size + 2;

    if (!boot_only) {
        const int num = read_intel_hex(filename);
        if (num < 0) die("error reading intel hex file \"%s\"", filename);
        printf_verbose("Read \"%s\": %d bytes, %.1f%% usage\n", filename, num, (double)num / (double)code_size * 100.0);
    }
    teensy_delay(1.0);

    int waited = 0;
    long long waited_ms = 0;
    for (;;) {
        if (teensy_open()) break;
        const int rebooting = hard_reboot_device || soft_reboot_device;
        if (hard_reboot_device) {
            if (!hard_reboot()) die("Unable to find rebootor\n");
            printf_verbose("Hard Reboot performed\n");
            hard_reboot_device = 0;
            wait_for_device_to_appear = 1;
        }
        if (soft_reboot_device) {
            if (soft_reboot()) printf_verbose("Soft reboot performed\n");
            soft_reboot_device = 0;
            wait_for_device_to_appear = 1;
        }
        if (!rebooting && !wait_for_device_to_appear) die("Unable to open device (hint: try -w option)\n");
        if (halfkay_wait_timeout_ms > 0 && waited_ms >= halfkay_wait_timeout_ms)
            die("Timed out after %d ms waiting for the HalfKay bootloader", halfkay_wait_timeout_ms);
        if (!waited) {
            printf_verbose("Waiting for Teensy device...\n");
            printf_verbose(" (hint: press the reset button)\n");
        }
        teensy_delay(0.25);
        waited_ms += 250;
        waited = 1;
    }
    printf_verbose("Found HalfKay Bootloader\n");

    if (boot_only) {
        boot(buf, write_size);
        teensy_close();
        return;
    }
    if (waited) {
        const int num = read_intel_hex(filename);
        if (num < 0) die("error reading intel hex file \"%s\"", filename);
    }

    printf_verbose("Programming");
    fflush(stdout);
    int first_block = 1;
    for (int addr = 0; addr < code_size; addr += block_size) {
        if (!first_block && !ihex_bytes_within_range(addr, addr + block_size - 1)) continue;
        if (!first_block && memory_is_blank(addr, block_size)) continue;
        printf_verbose(".");
        int header;
        if (block_size == 512 || block_size == 1024) {
            buf[0] = (unsigned char)(addr & 255);
            buf[1] = (unsigned char)((addr >> 8) & 255);
            buf[2] = (unsigned char)((addr >> 16) & 255);
            memset(buf + 3, 0, 61);
            header = 64;
        } else if (block_size <= 256 && code_size < 0x10000) {
            buf[0] = (unsigned char)(addr & 255);
            buf[1] = (unsigned char)((addr >> 8) & 255);
            header = 2;
        } else if (block_size == 256) {
            buf[0] = (unsigned char)((addr >> 8) & 255);
            buf[1] = (unsigned char)((addr >> 16) & 255);
            header = 2;
        } else {
            die("Unknown code/block size\n");
        }
        ihex_get_data(addr, block_size, buf + header);
        if (first_block) g_write_started = 1;
        if (!teensy_write(buf, write_size, g_blocks_written < 5 ? 45.0 : 0.5)) die("error writing to Teensy\n");
        first_block = 0;
        ++g_blocks_written;
    }
    printf_verbose("\n");
    if (reboot_after_programming) boot(buf, write_size);
    teensy_close();
}

/* ---- entry points -------------------------------------------------------- */

int teensy_loader_cli(int argc, char** argv) {
    reset_run_state();
    teensy_exit_code = 0;
    if (setjmp(teensy_jmp_buf) != 0) {
        teensy_close();
        return teensy_exit_code ? teensy_exit_code : 1;
    }
    oldmain(argc, argv);
    return 0;
}

int teensy_verify_hex(const char* path) {
    reset_run_state();
    if (!path) return -1;
    if (setjmp(teensy_jmp_buf) != 0) {
        teensy_close();
        return -2;
    }
    static char program[] = "teensy_loader_cli";
    static char mcu[] = "--mcu=TEENSY41";
    char* args[] = {program, mcu, NULL};
    parse_options(2, args);
    const int r = read_intel_hex(path);
    if (r > 0 && end_record_seen) return r;
    if (r == 0) return -3;
    if (g_last_error[0] != '\0') return r;
    if (r == -1)
        teensy_fprintf_capture(stderr, "error reading intel hex file");
    else if (r == -3)
        teensy_fprintf_capture(stderr, "Intel HEX image is empty");
    else
        teensy_fprintf_capture(stderr, "Intel HEX parse or validation error");
    return r;
}

void teensy_set_log_callback(teensy_output_fn callback) { g_log_callback = callback; }

void teensy_set_wait_timeout_ms(int ms) { halfkay_wait_timeout_ms = ms < 0 ? 2147483647 : ms; }

void teensy_set_device_filter(teensy_device_filter accept) { g_device_filter = accept; }

const char* teensy_last_error(void) { return g_last_error; }

int teensy_write_started(void) { return g_write_started; }

int teensy_blocks_written(void) { return g_blocks_written; }

int teensy_block_size(void) { return block_size; }

int teensy_expected_blocks(void) {
    if (code_size <= 0 || block_size <= 0) return 0;
    int count = 0;
    for (int addr = 0; addr < code_size; addr += block_size) {
        if (addr == 0 || (ihex_bytes_within_range(addr, addr + block_size - 1) && !memory_is_blank(addr, block_size)))
            ++count;
    }
    return count;
}
