// The real-mode setup: its state record and the routines of its steps.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/cpu_ops.h"
#include "boot/setup/bios.h"
#include "boot/setup/video.h"

constexpr uint32_t RM_SETUP_SIGNATURE = 0x5a5aaa55;
constexpr uint16_t RM_OLD_CL_MAGIC = 0xA33F;
constexpr uint32_t RM_OLD_CL_MAGIC_OFF = 0x20;
constexpr uint32_t RM_OLD_CL_OFFSET_OFF = 0x22;
constexpr uint32_t RM_HDR_OFF = 0x1f1;
constexpr uint32_t RM_STACK_SIZE = 1024;
constexpr uint32_t RM_PRINT_BUF = 1024;
constexpr int RM_NCAPINTS = 21;
constexpr int RM_REQUIRED_LEVEL = 64;

// How long the A20 gate is given after the controller or the fast gate was
// told to open it. Host tests shorten it so a dead gate can be simulated.
#ifndef RM_A20_LONG_PROBE
#define RM_A20_LONG_PROBE 0x200000
#endif

struct rm_cpu_record {
    int level;
    int family;
    int model;
    uint32_t flags[RM_NCAPINTS];
    uint32_t vendor[3];
};

// Everything the setup keeps in its bss. Buffers handed to the BIOS live here
// (never on the stack, which may be just 1 KiB and is shared with the BIOS).
struct rm_state {
    alignas(16) boot_params bp;
    rm_port_io io;
    uint16_t serial_base;
    boot_e820_entry e820_buf;
    rm_cpu_record cpu;
    uint32_t cpu_missing[RM_NCAPINTS];
    uint8_t cpu_flags_done;
    char cpu_name[6];
    edd_info edd_work;
    char edd_opt[8];
    char console_opt[64];
    desc_ptr gdtr;
    char print_buf[RM_PRINT_BUF];
    rm_video_state video;
};

// The state lives in the setup's bss; host tests place it inside their fake
// memory at the fake setup segment so BIOS buffers resolve to the same bytes.
#ifdef BOOT_HOSTED
extern rm_state* rm_host_state;
#define RMS (*rm_host_state)
#else
extern "C" rm_state rm_g;
#define RMS rm_g
#endif

extern "C" {

// Heap (in .data so the bss clear keeps it): offsets in the setup segment,
// both starting at the end of the setup image.
extern uint32_t rm_heap_ptr;
extern uint32_t rm_heap_end;
// End of the setup image (start of the heap), as an offset.
uint32_t rm_image_end(void);
void* rm_heap_alloc(uint32_t size, uint32_t align);

// Entry and main sequence.
void rm_main(void);
uint32_t rm_stack_top(int ss_is_ds, uint32_t sp, uint8_t loadflags, uint16_t heap_end_ptr);
void rm_resolve_old_cmdline(void);

// Services.
void rm_bios_regs_init(rm_bios_regs* r);
void rm_io_delay(void);
void rm_put_char(int c);
void rm_put_string(const char* s);
int rm_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int rm_format_to_buffer(char* buf, const char* fmt, ...);
int rm_format(char* buf, const char* fmt, va_list args);
char* rm_format_number(char* out, uint32_t value, int base, int width, int precision, int flags);

int rm_strcmp(const char* a, const char* b);
int rm_strncmp(const char* a, const char* b, size_t n);
size_t rm_strnlen(const char* s, size_t max);
int rm_isxdigit(int c);
uint64_t rm_parse_u64(const char* s, char** end, unsigned base);
void* rm_memcpy(void* dst, const void* src, size_t n);
void rm_copy_from_fs(void* dst, uint32_t src_off, size_t n);
void rm_copy_to_fs(uint32_t dst_off, const void* src, size_t n);

int rm_option_value(uint32_t addr, const char* name, char* buf, int size);
int rm_option_flag(uint32_t addr, const char* name);
// The same, on the command line the page names, with the rule for a line
// the setup cannot reach (none, or at or above 1 MiB).
int rm_cmdline_value(const char* name, char* buf, int size);
int rm_cmdline_flag(const char* name);

void rm_console_setup(void);
void rm_serial_setup(uint16_t port, uint32_t baud);

int rm_kbd_pending(void);
int rm_getchar(void);
void rm_kbd_flush(void);
int rm_clock_seconds(void);
int rm_getchar_timeout(void);

// Steps.
void rm_memory_detect(void);
int rm_cpu_validate(void);
int rm_cpu_check(int* level, int* req_level, const uint32_t** missing);
void rm_cpu_flags_read(void);
uint32_t rm_cpu_missing_flags(void);
void rm_disk_probe(void);
void rm_video_select(void);
void rm_store_cursor(void);
void rm_store_mode_params(void);
[[noreturn]] void rm_enter_protected_mode(void);
int rm_a20_enable(void);
int rm_a20_probe(uint32_t iterations);
int rm_kbc_drain(void);

extern const uint32_t rm_required_cpu_flags[RM_NCAPINTS];
extern const uint8_t rm_cpu_feature_names[];
extern const uint8_t rm_gdt[40];

} // extern "C"
