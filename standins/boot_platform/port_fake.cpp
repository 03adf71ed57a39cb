// Recording port device with a small 16550 model, and the VGA array helpers.
#include <cstring>
#include <map>

#include "standins/boot_platform/fake_platform.h"

namespace fake_platform {
namespace {

struct uart_model {
    uint8_t regs[8] = {};
    // Divisor latch bytes, kept apart from regs because they share offsets 0 and 1 with other
    // registers.
    uint8_t dll = 0, dlm = 0;
    bool dead = false;
    std::string out;
};

std::vector<port_access> trace;
std::map<uint16_t, uart_model> uarts;

// Finds the UART whose eight ports include this one and sets *reg to the offset: base 0x3f8 and
// port 0x3fd give 5. On a miss it returns null and leaves *reg unset.
uart_model* uart_for(uint16_t port, uint16_t* reg)
{
    for (auto& [base, u] : uarts) {
        if (port >= base && port < base + 8) {
            *reg = (uint16_t)(port - base);
            return &u;
        }
    }
    return nullptr;
}

uint8_t fake_in8(uint16_t port)
{
    uint16_t reg;
    uint8_t v = 0xff;
    if (uart_model* u = uart_for(port, &reg)) {
        // Bit 7 of the line control register switches offsets 0 and 1 to the divisor latch.
        bool dlab = u->regs[3] & 0x80;
        if (reg == 0)
            v = dlab ? u->dll : 0;
        else if (reg == 1)
            v = dlab ? u->dlm : u->regs[1];
        else if (reg == 5)
            v = u->dead ? 0x00 : 0x60;
        else
            v = u->regs[reg];
    }
    // Recorded last, so the trace holds the value the caller gets.
    trace.push_back({port_access::IN8, port, v});
    return v;
}

void fake_out8(uint8_t v, uint16_t port)
{
    trace.push_back({port_access::OUT8, port, v});
    uint16_t reg;
    if (uart_model* u = uart_for(port, &reg)) {
        // Taken before the write lands, so a write that sets bit 7 affects only later accesses.
        // Writes to offset 5, the line status, are dropped.
        bool dlab = u->regs[3] & 0x80;
        if (reg == 0 && dlab)
            u->dll = v;
        else if (reg == 1 && dlab)
            u->dlm = v;
        else if (reg == 0)
            u->out.push_back((char)v);
        else if (reg != 5)
            u->regs[reg] = v;
    }
}

// Only traced: a 16-bit write never reaches a UART model.
void fake_out16(uint16_t v, uint16_t port)
{
    trace.push_back({port_access::OUT16, port, v});
}

} // namespace

void ports_install()
{
    trace.clear();
    // Call uart_add after ports_install, since this drops the models added earlier.
    uarts.clear();
    port_io_ops.in8 = fake_in8;
    port_io_ops.out8 = fake_out8;
    port_io_ops.out16 = fake_out16;
}

void ports_clear_trace() { trace.clear(); }
const std::vector<port_access>& port_trace() { return trace; }

std::vector<port_access> port_writes()
{
    std::vector<port_access> w;
    for (const auto& a : trace)
        if (a.kind != port_access::IN8)
            w.push_back(a);
    return w;
}

size_t port_reads(uint16_t port)
{
    size_t n = 0;
    for (const auto& a : trace)
        if (a.kind == port_access::IN8 && a.port == port)
            n++;
    return n;
}

// Splits the divisor into its latch bytes: 0x0180 gives dlm 0x01 and dll 0x80. Adding a base again
// replaces its model and empties its output.
void uart_add(uint16_t base, uint16_t divisor, bool dead)
{
    uart_model u;
    u.dll = (uint8_t)(divisor & 0xff);
    u.dlm = (uint8_t)(divisor >> 8);
    u.dead = dead;
    uarts[base] = u;
}

// These three expect a base given to uart_add; the map lookup would insert a blank model for
// another one.
std::string uart_output(uint16_t base) { return uarts[base].out; }
uint16_t uart_divisor(uint16_t base) { return (uint16_t)(uarts[base].dlm << 8 | uarts[base].dll); }
uint8_t uart_lcr(uint16_t base) { return uarts[base].regs[3]; }

void vga_install(vga_screen& screen, uint32_t cols, uint32_t lines, uint8_t attr, uint16_t crtc)
{
    std::memset(screen.mem, 0, sizeof(screen.mem));
    // Fills the window only; the 64 bytes behind it stay zero, so a write past the window shows
    // up.
    for (uint32_t i = 0; i + 1 < VGA_TEXT_WINDOW; i += 2) {
        screen.mem[i] = ' ';
        screen.mem[i + 1] = attr;
    }
    // Only the address is kept, so screen must outlive the console's use of it.
    early_console.vga_base = (uint64_t)(uintptr_t)screen.mem;
    early_console.vga_crtc_port = crtc;
    early_console.cols = cols;
    early_console.lines = lines;
}

std::string vga_row(const vga_screen& screen, uint32_t cols, uint32_t y)
{
    std::string s;
    for (uint32_t x = 0; x < cols; x++)
        s.push_back((char)screen.mem[(y * cols + x) * 2]);
    return s;
}

uint8_t vga_attr(const vga_screen& screen, uint32_t cols, uint32_t x, uint32_t y)
{
    // Two bytes a cell, character first: with 80 columns, x 2 and y 1 give character 164 and
    // attribute 165.
    return screen.mem[(y * cols + x) * 2 + 1];
}

} // namespace fake_platform
