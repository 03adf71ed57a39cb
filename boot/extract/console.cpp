// Port I/O table and early console.
#include "boot/extract/console.h"

#include "boot/boot_params.h"
#include "boot/extract/cmdline.h"
#include "boot/extract/string.h"

BOOT_DATA port_io_table port_io_ops = {nullptr, nullptr, nullptr};
BOOT_DATA early_console_record early_console = {0, 0, 0, 0, 0};

const uint32_t serial_port_table[2] = {SERIAL_DEFAULT_PORT, SERIAL_TTYS1_PORT};

namespace {

// 16550 register offsets and bits.
constexpr uint16_t UART_TX = 0;  // transmit holding / divisor low byte
constexpr uint16_t UART_IER = 1; // interrupt enable / divisor high byte
constexpr uint16_t UART_FCR = 2;
constexpr uint16_t UART_LCR = 3;
constexpr uint16_t UART_MCR = 4;
constexpr uint16_t UART_LSR = 5;
constexpr uint8_t UART_LCR_8N1 = 0x03;
constexpr uint8_t UART_LCR_DLAB = 0x80;
constexpr uint8_t UART_MCR_DTR_RTS = 0x03;
constexpr uint8_t UART_LSR_THRE = 0x20;

// CRT controller cursor-location registers.
constexpr uint8_t CRTC_CURSOR_HIGH = 14;
constexpr uint8_t CRTC_CURSOR_LOW = 15;

constexpr int EARLYPRINTK_BUFFER = 32;
constexpr int CONSOLE_BUFFER = 64;

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("pause" ::: "memory");
#endif
}

bool starts_with(const char* s, const char* prefix)
{
    return boot_strncmp(s, prefix, boot_strlen(prefix)) == 0;
}

// The VGA geometry is loader input: never let rows x cols cells reach
// beyond the text-buffer window.
uint32_t effective_lines()
{
    uint32_t cols = early_console.cols;
    uint32_t lines = early_console.lines;
    if (cols == 0)
        return 0;
    uint32_t max_lines = VGA_TEXT_WINDOW / (cols * 2);
    return lines < max_lines ? lines : max_lines;
}

volatile uint8_t* vga_cell(uint32_t cols, uint32_t x, uint32_t y)
{
    return (volatile uint8_t*)(uintptr_t)early_console.vga_base + ((uint64_t)y * cols + x) * 2;
}

void vga_scroll(uint32_t cols, uint32_t lines)
{
    uint8_t* base = (uint8_t*)(uintptr_t)early_console.vga_base;
    boot_memmove(base, base + cols * 2, (size_t)(lines - 1) * cols * 2);
    for (uint32_t x = 0; x < cols; x++)
        *vga_cell(cols, x, lines - 1) = ' ';
}

void vga_write(const char* s)
{
    boot_params* bp = active_boot_params;
    uint32_t cols = early_console.cols;
    uint32_t lines = effective_lines();
    if (!cols || !lines || !bp)
        return;

    uint32_t x = bp->screen_info.orig_x;
    uint32_t y = bp->screen_info.orig_y;
    // A cursor a loader left outside the screen: start on a fresh line, on
    // the last row at most.
    if (y >= lines)
        y = lines - 1;
    bool newline = x >= cols;
    for (;; s++) {
        if (newline) {
            x = 0;
            if (y + 1 < lines)
                y++;
            else
                vga_scroll(cols, lines);
            newline = false;
        }
        char c = *s;
        if (!c)
            break;
        if (c == '\n') {
            newline = true;
            continue;
        }
        *vga_cell(cols, x, y) = (uint8_t)c;
        if (++x >= cols)
            newline = true;
    }

    bp->screen_info.orig_x = (uint8_t)x;
    bp->screen_info.orig_y = (uint8_t)y;

    uint32_t pos = y * cols + x;
    uint16_t crtc = early_console.vga_crtc_port;
    io_out8(CRTC_CURSOR_HIGH, crtc);
    io_out8((uint8_t)(pos >> 8), (uint16_t)(crtc + 1));
    io_out8(CRTC_CURSOR_LOW, crtc);
    io_out8((uint8_t)(pos & 0xff), (uint16_t)(crtc + 1));
}

// The baud rate the UART was left at (by firmware or a loader), from its
// divisor latch; 0 when the latch holds 0.
uint64_t serial_read_back_baud(uint16_t port)
{
    uint8_t c = io_in8((uint16_t)(port + UART_LCR));
    io_out8((uint8_t)(c | UART_LCR_DLAB), (uint16_t)(port + UART_LCR));
    uint8_t low = io_in8((uint16_t)(port + UART_TX));
    uint8_t high = io_in8((uint16_t)(port + UART_IER));
    io_out8(c, (uint16_t)(port + UART_LCR));
    uint32_t divisor = (uint32_t)high * 256 + low;
    return divisor ? SERIAL_CLOCK_BAUD / divisor : 0;
}

void earlyprintk_setup()
{
    char v[EARLYPRINTK_BUFFER];
    boot_memset(v, 0, sizeof(v));
    if (find_option_value("earlyprintk", v, sizeof(v)) < 1)
        return;

    uint64_t port = 0;
    size_t i = 0;
    bool device_step = true;
    if (starts_with(v, "serial")) {
        if (v[6] == ',') {
            if (boot_strncmp(v + 7, "0x", 2) == 0) {
                char* end;
                port = parse_u64_lenient(v + 7, &end, 16);
                // Above 0xffff no I/O port exists: treated as no number.
                if (port == 0 || port > 0xffff || end == v + 9) {
                    port = SERIAL_DEFAULT_PORT;
                    i = 7;
                } else {
                    i = (size_t)(end - v);
                }
                device_step = false;
            } else {
                port = SERIAL_DEFAULT_PORT;
                i = 7;
            }
        } else {
            port = SERIAL_DEFAULT_PORT;
            i = 6;
        }
    } else {
        i = v[0] == ',' ? 1 : 0;
    }

    if (device_step && starts_with(v + i, "ttyS")) {
        port = serial_port_table[v[i + 4] == '1' ? 1 : 0];
        // Past the unit digit, but never past the end of the value.
        i += v[i + 4] ? 5 : 4;
    }

    if (v[i] == ',')
        i++;
    uint64_t baud = parse_u64_lenient(v + i, nullptr, 0);
    if (port)
        serial_port_setup((uint16_t)port, baud);
}

void console_option_setup()
{
    char v[CONSOLE_BUFFER];
    if (find_option_value("console", v, sizeof(v)) < 1)
        return;

    const char* p;
    if (starts_with(v, "uart8250,io,"))
        p = v + 12;
    else if (starts_with(v, "uart,io,"))
        p = v + 8;
    else
        return;

    char* end;
    uint64_t port = parse_u64_lenient(p, &end, 0);
    // No I/O port lies above 0xffff; such a number names no UART.
    if (port == 0 || port > 0xffff)
        return;

    uint64_t baud;
    if (*end == ',')
        baud = parse_u64_lenient(end + 1, nullptr, 0);
    else
        baud = serial_read_back_baud((uint16_t)port);
    serial_port_setup((uint16_t)port, baud);
}

} // namespace

// ---------------------------------------------------------------------------
// Port I/O
// ---------------------------------------------------------------------------

#if defined(BOOT_HOSTED)
// A host process has no I/O space: tests put fakes in the table.
uint8_t port_in8(uint16_t) { return 0xff; }
void port_out8(uint8_t, uint16_t) {}
void port_out16(uint16_t, uint16_t) {}
#elif defined(COCO_SIM)
// The confidential-guest test flavour of the image: the simulated guest
// platform (standins/coco_sim) defines the three, raising a #VC where an
// SEV-ES guest would.
#else
uint8_t port_in8(uint16_t port)
{
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void port_out8(uint8_t value, uint16_t port)
{
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

void port_out16(uint16_t value, uint16_t port)
{
    asm volatile("outw %0, %1" : : "a"(value), "Nd"(port));
}
#endif

void port_io_install_defaults()
{
    // Taken at run time, so these are the addresses the code really runs at.
    port_io_ops.in8 = port_in8;
    port_io_ops.out8 = port_out8;
    port_io_ops.out16 = port_out16;
}

namespace {

// The installed routine of a slot, or its default when the slot is null.
template <typename Op> Op slot_or(Op installed, Op fallback)
{
    return installed ? installed : fallback;
}

} // namespace

uint8_t io_in8(uint16_t port)
{
    return slot_or(port_io_ops.in8, port_in8)(port);
}

void io_out8(uint8_t value, uint16_t port)
{
    slot_or(port_io_ops.out8, port_out8)(value, port);
}

void io_out16(uint16_t value, uint16_t port)
{
    slot_or(port_io_ops.out16, port_out16)(value, port);
}

// ---------------------------------------------------------------------------
// Serial side
// ---------------------------------------------------------------------------

void serial_write_byte(uint8_t c)
{
    uint16_t base = (uint16_t)early_console.serial_base;
    for (uint32_t polls = 0; polls < SERIAL_TX_POLL_LIMIT; polls++) {
        if (io_in8((uint16_t)(base + UART_LSR)) & UART_LSR_THRE)
            break;
        cpu_relax();
    }
    io_out8(c, (uint16_t)(base + UART_TX));
}

void serial_port_setup(uint16_t port, uint64_t baud)
{
    // A rate of 0 has no divisor; take the usual default instead.
    if (baud == 0)
        baud = SERIAL_DEFAULT_BAUD;
    io_out8(UART_LCR_8N1, (uint16_t)(port + UART_LCR));
    io_out8(0, (uint16_t)(port + UART_IER));
    io_out8(0, (uint16_t)(port + UART_FCR));
    io_out8(UART_MCR_DTR_RTS, (uint16_t)(port + UART_MCR));
    // Rates above 115200 give divisor 0, programmed as such.
    uint64_t divisor = SERIAL_CLOCK_BAUD / baud;
    uint8_t c = io_in8((uint16_t)(port + UART_LCR));
    io_out8((uint8_t)(c | UART_LCR_DLAB), (uint16_t)(port + UART_LCR));
    io_out8((uint8_t)(divisor & 0xff), (uint16_t)(port + UART_TX));
    io_out8((uint8_t)((divisor >> 8) & 0xff), (uint16_t)(port + UART_IER));
    io_out8((uint8_t)(c & ~UART_LCR_DLAB), (uint16_t)(port + UART_LCR));
    early_console.serial_base = port;
}

void early_console_setup()
{
    earlyprintk_setup();
    if (early_console.serial_base)
        return;
    console_option_setup();
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

void vga_text_scroll()
{
    uint32_t lines = effective_lines();
    if (early_console.cols && lines)
        vga_scroll(early_console.cols, lines);
}

extern "C" void console_write(const char* s)
{
    if (early_console.serial_base) {
        for (const char* p = s; *p; p++) {
            if (*p == '\n')
                serial_write_byte('\r');
            serial_write_byte((uint8_t)*p);
        }
    }
    vga_write(s);
}

extern "C" void console_write_hex64(uint64_t v)
{
    for (int shift = 60; shift >= 0; shift -= 4) {
        unsigned int d = (unsigned int)(v >> shift) & 0xf;
        char text[2] = {(char)(d < 10 ? '0' + d : 'a' + d - 10), 0};
        console_write(text);
    }
}
