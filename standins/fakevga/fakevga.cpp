/*
 * Simulates a CGA, EGA or VGA adapter on the fake PC. Video interrupts arrive through the
 * machine's hook and port accesses through the RMS.io table, and both act on one global card. Mode
 * sets and font loads also write the screen geometry into the BIOS data area of the machine's
 * memory, where the cell accessors read the column count back. reset() has to run first: it
 * rebuilds the card, installs both entry points and enters mode 3. Other interrupts, teletype
 * output and ports outside the video ranges are passed on to the fake PC.
 */
#include "standins/fakevga/fakevga.h"

#include <algorithm>
#include <cstring>

namespace fakevga {

namespace {

Card g_card;

fakebios::Machine& mach()
{
    return fakebios::machine();
}

// Columns and font height are little-endian words, and the row count is stored minus one. An 80x25
// screen with a 16-line font gives 80 at 0x44a, 24 at 0x484 and 16 at 0x485.
void bda_geometry(uint16_t cols, uint8_t rows, uint8_t font)
{
    auto& mem = mach().mem;
    mem[0x44a] = static_cast<uint8_t>(cols);
    mem[0x44b] = static_cast<uint8_t>(cols >> 8);
    mem[0x484] = static_cast<uint8_t>(rows - 1);
    mem[0x485] = font;
    mem[0x486] = 0;
}

// Fills the 32 KiB text window with spaces of attribute 0x07. The window depends on the card's
// mode, so the mode must be updated before this is called.
void clear_text()
{
    uint32_t base = text_base();
    for (uint32_t i = 0; i < 0x8000; i += 2) {
        mach().mem[base + i] = 0x20;
        mach().mem[base + i + 1] = 0x07;
    }
}

bool standard_text(uint8_t m)
{
    return m <= 3 || m == 7;
}

void set_mode(uint8_t al)
{
    Card& c = g_card;
    uint8_t m = al & 0x7f;
    // A substitute makes the BIOS enter another mode than the one asked for. It is applied once,
    // without chaining, and the card then reports the mode it landed in.
    auto sub = c.substitute.find(m);
    if (sub != c.substitute.end())
        m = sub->second;
    auto it = c.bios_modes.find(m);
    if (it == c.bios_modes.end())
        return; // the BIOS ignores modes it does not know
    const BiosMode& bm = it->second;
    c.mode = m;
    c.vbe_current = 0;
    mach().mem[0x449] = m;

    uint8_t rows = bm.rows, font = bm.font;
    // For the standard text modes the scan lines decide font and rows, not the table: 400 lines
    // give a 16-line font and 25 rows, 350 give 14 and 25. Other modes go the opposite way, so 43
    // rows of 8 make 344 lines.
    if (bm.text && standard_text(m) && c.kind != Kind::Cga) {
        c.scan_lines = c.kind == Kind::Ega ? 350 : c.next_scan_lines;
        font = c.scan_lines == 350 ? 14 : c.scan_lines == 200 ? 8 : 16;
        rows = static_cast<uint8_t>(c.scan_lines / font);
    } else {
        c.scan_lines = static_cast<uint16_t>(rows * font);
    }
    c.font = font;
    bda_geometry(bm.cols, rows, font);

    // Bit 0 of this register selects colour or monochrome port addresses; it is clear only for
    // mode 7.
    c.misc = m == 7 ? 0x66 : 0x67;
    c.attr.fill(0);
    c.gfx.fill(0);
    c.crtc.fill(0);
    // Bit 0 here and in graphics register 6 marks a graphics mode, so both are clear for text.
    c.attr[0x10] = bm.text ? 0x0c : 0x01;
    c.gfx[6] = bm.text ? 0x0e : 0x05;
    // Register 0x0f is the low byte of the cursor address. A moved cursor shows as 0x50 there
    // although the BIOS position is 0,0.
    c.crtc[0x0f] = bm.cursor_moved ? 0x50 : 0;
    c.crtc[0x07] = 0x1f;
    c.crtc[0x11] = 0x8e; // registers 0-7 write-protected, as a BIOS leaves them
    c.crtc[0x12] = 0x8f;
    c.attr_data = false;
    c.cur_x = c.cur_y = 0;
    c.cursor_shape = font == 16 ? 0x0d0e : 0x0607;
    // Bit 7 of the request means keep the screen. It has to be tested in al, since m has lost it.
    if (bm.text && !(al & 0x80))
        clear_text();
}

// Changes the font while keeping the scan lines, so the row count follows: 400 lines with the
// 8-line font give 50 rows. Other subfunctions, and any on a CGA, change nothing.
void load_font(uint8_t al)
{
    Card& c = g_card;
    if (c.kind == Kind::Cga)
        return;
    uint8_t font = al == 0x11 ? 14 : al == 0x12 ? 8 : al == 0x14 ? 16 : 0;
    if (!font)
        return;
    c.font = font;
    const BiosMode& bm = c.bios_modes[c.mode];
    bda_geometry(bm.cols, static_cast<uint8_t>(c.scan_lines / font), font);
}

const VbeMode* find_vbe(uint16_t number)
{
    for (const VbeMode& m : g_card.vbe_modes)
        if (m.number == number)
            return &m;
    return nullptr;
}

// Each function answers in AX: 0x004f for success, 0x014f for failure.
void vbe(rm_bios_regs& r)
{
    Card& c = g_card;
    fakebios::Machine& m = mach();
    const uint16_t fail = 0x014f;
    switch (r.al) {
    case 0x00: {
        rm_vbe_ctrl_info ci{};
        ci.signature = RM_VBE_SIGNATURE;
        ci.version = c.vbe_version;
        ci.capabilities = c.vbe_caps;
        ci.mode_list_seg = c.vbe_list_seg;
        ci.mode_list_off = c.vbe_list_off;
        ci.total_memory = c.vbe_memory;
        std::memcpy(m.seg_ptr(r.es, r.di), &ci, sizeof(ci));
        // The list lies at its own far address, outside the block at ES:DI. Leaving off the 0xffff
        // end mark lets a test present an unterminated list.
        uint32_t at = m.lin(c.vbe_list_seg, c.vbe_list_off);
        std::vector<uint16_t> list = c.vbe_list;
        if (c.vbe_list_terminated)
            list.push_back(0xffff);
        if (!list.empty())
            std::memcpy(&m.mem[at], list.data(), list.size() * 2);
        r.ax = 0x004f;
        break;
    }
    case 0x01: {
        // The mask drops the flag bits above the mode number, so 0x4118 finds mode 0x118.
        const VbeMode* vm = find_vbe(r.cx & 0x1ff);
        if (!vm) {
            r.ax = fail;
            break;
        }
        std::memcpy(m.seg_ptr(r.es, r.di), &vm->info, sizeof(vm->info));
        r.ax = 0x004f;
        break;
    }
    case 0x02: {
        // Recorded before the checks, so refused requests show up too.
        c.vbe_sets.push_back(r.bx);
        const VbeMode* vm = find_vbe(r.bx & 0x1ff);
        if (!vm || !vm->settable) {
            r.ax = fail;
            break;
        }
        // The whole BX is kept, flags included. The BIOS mode number does not change, so
        // text_base() still follows the last BIOS mode.
        c.vbe_current = r.bx;
        // Attribute bit 4 marks graphics. In a text mode width and height count characters, so
        // 0x108 sets up 80x60 cells; a graphics mode leaves the geometry alone.
        if (!(vm->info.attributes & 0x10)) {
            bda_geometry(vm->info.width, static_cast<uint8_t>(vm->info.height), 8);
            clear_text();
        }
        r.ax = 0x004f;
        break;
    }
    case 0x08:
        if (r.bl == 0 && c.dac_ok) {
            // The width is cut to what the DAC can do: asking for 8 with a maximum of 6 reports 6.
            r.bh = std::min(r.bh, c.dac_max);
            r.ax = 0x004f;
        } else {
            r.ax = fail;
        }
        break;
    case 0x0a:
        if (c.pm_ok) {
            r.es = c.pm_seg;
            r.di = c.pm_off;
            r.cx = 0x100;
            r.ax = 0x004f;
        } else {
            r.ax = fail;
        }
        break;
    case 0x15:
        if (!c.ddc) {
            r.ax = fail;
        } else if (r.bl == 0) {
            r.bx = 0x0102;
            r.ax = 0x004f;
        } else if (r.bl == 1) {
            std::memcpy(m.seg_ptr(r.es, r.di), c.edid.data(), c.edid.size());
            r.ax = 0x004f;
        } else {
            r.ax = fail;
        }
        break;
    default:
        r.ax = fail;
        break;
    }
}

// Returning true means the call was handled here. Unknown functions also return true with the
// registers unchanged, which is how a caller notices that a function is absent.
bool int10(int intno, const rm_bios_regs&, rm_bios_regs& r)
{
    if (intno != 0x10)
        return false;
    Card& c = g_card;
    switch (r.ah) {
    case 0x00:
        set_mode(r.al);
        break;
    case 0x01:
        c.cursor_shape = r.cx;
        break;
    case 0x02:
        // The position is kept on the card, which function 0x03 reads, and in the BIOS data area
        // for code that looks there.
        c.cur_x = r.dl;
        c.cur_y = r.dh;
        mach().mem[0x450] = r.dl;
        mach().mem[0x451] = r.dh;
        break;
    case 0x03:
        r.dl = c.cur_x;
        r.dh = c.cur_y;
        r.cx = c.cursor_shape;
        break;
    case 0x0e:
        return false; // the teletype capture of the fake PC
    case 0x0f:
        r.al = c.mode;
        // The column count comes from the BIOS data area, so it is also right after a VBE text
        // mode.
        r.ah = mach().mem[0x44a];
        r.bh = 0;
        break;
    case 0x11:
        load_font(r.al);
        break;
    case 0x12:
        if (c.kind == Kind::Cga)
            break; // unknown: registers come back unchanged
        if (r.bl == 0x10) {
            r.bh = 0;    // colour
            r.bl = 3;    // 256 KiB
            r.cx = 0x0009;
        } else if (r.bl == 0x30 && c.kind == Kind::Vga) {
            // This takes effect at the next set of a standard text mode; the current screen stays
            // as it is.
            c.next_scan_lines = r.al == 0 ? 200 : r.al == 1 ? 350 : 400;
            r.al = 0x12;
        } else if (r.bl == 0x34 || r.bl == 0x20) {
            r.al = 0x12;
        }
        break;
    case 0x1a:
        if (c.kind == Kind::Vga && r.al == 0) {
            r.al = 0x1a;
            r.bx = 0x0008;
        }
        break;
    case 0x4f:
        // Without VBE, AX comes back as it was passed, and AL then holds the function number
        // instead of 0x4f.
        if (c.kind == Kind::Vga && c.vbe)
            vbe(r);
        break;
    default:
        break;
    }
    return true;
}

void crtc_write(uint8_t index, uint8_t v)
{
    Card& c = g_card;
    // Logged before the range and protection checks, so the log also holds writes that had no
    // effect.
    c.crtc_writes.push_back({c.crtc_port(), index, v});
    if (index >= c.crtc.size())
        return;
    // While bit 7 of register 0x11 is set, registers 0-7 are locked. Writing 0 to register 7
    // holding 0x1f then leaves 0x0f. Register 0x11 itself stays writable, which is how the lock is
    // lifted.
    if ((c.crtc[0x11] & 0x80) && index <= 7) {
        if (index == 7) // only the line-compare bit stays writable
            c.crtc[7] = static_cast<uint8_t>((c.crtc[7] & ~0x10) | (v & 0x10));
        return;
    }
    c.crtc[index] = v;
}

bool vga_port(uint16_t port)
{
    return (port >= 0x3b0 && port <= 0x3bf) || (port >= 0x3c0 && port <= 0x3df);
}

} // namespace

Card& card()
{
    return g_card;
}

rm_vbe_mode_info mode_info(uint16_t attributes, uint16_t width, uint16_t height, uint8_t bpp,
                           uint8_t memory_model, uint8_t planes)
{
    rm_vbe_mode_info mi{};
    mi.attributes = attributes;
    mi.width = width;
    mi.height = height;
    mi.bpp = bpp;
    mi.memory_model = memory_model;
    mi.planes = planes;
    // Bits are rounded up to whole bytes per pixel: 640 pixels at 16 bits give 1280, while 800 at
    // 4 bits give 800.
    mi.bytes_per_line = static_cast<uint16_t>(width * ((bpp + 7) / 8));
    mi.image_pages = 3;
    mi.lfb_base = 0xfd000000;
    if (bpp == 32) {
        // Pairs of mask size and bit position for red, green, blue and reserved: red is 8 bits at
        // 16, blue 8 bits at 0.
        const uint8_t colour[8] = {8, 16, 8, 8, 8, 0, 8, 24};
        std::memcpy(mi.colour, colour, 8);
    } else if (bpp == 16) {
        const uint8_t colour[8] = {5, 11, 6, 5, 5, 0, 0, 0};
        std::memcpy(mi.colour, colour, 8);
    }
    return mi;
}

void reset(Kind kind)
{
    fakebios::reset();
    g_card = Card{};
    Card& c = g_card;
    c.kind = kind;
    // Only a CGA really uses this height in modes 0-3; on the others set_mode() derives the font
    // from the scan lines.
    uint8_t tfont = kind == Kind::Cga ? 8 : kind == Kind::Ega ? 14 : 16;
    c.bios_modes = {
        {0, {true, 40, 25, tfont, false}},  {1, {true, 40, 25, tfont, false}},
        {2, {true, 80, 25, tfont, false}},  {3, {true, 80, 25, tfont, false}},
        {4, {false, 40, 25, 8, false}},     {5, {false, 40, 25, 8, false}},
        {6, {false, 80, 25, 8, false}},     {7, {true, 80, 25, 14, false}},
    };
    if (kind != Kind::Cga) {
        c.bios_modes[0x0d] = {false, 40, 25, 8, false};
        c.bios_modes[0x10] = {false, 80, 25, 14, false};
        c.bios_modes[0x23] = {true, 132, 25, 14, false}; // extra text modes
        c.bios_modes[0x54] = {true, 132, 43, 8, false};
        c.bios_modes[0x55] = {true, 132, 25, 14, true};  // text, but the cursor moved
        c.bios_modes[0x6a] = {false, 100, 37, 16, false};
    }
    if (kind == Kind::Vga) {
        c.bios_modes[0x12] = {false, 80, 30, 16, false};
        c.bios_modes[0x13] = {false, 40, 25, 8, false};
        c.vbe_modes = {
            {0x101, mode_info(0x9b, 640, 480, 8, 4), true},
            {0x108, mode_info(0x07, 80, 60, 0, 0, 4), true},
            {0x111, mode_info(0x9b, 640, 480, 16), true},
            {0x118, mode_info(0x9b, 1024, 768, 32), true},
            {0x102, mode_info(0x1f, 800, 600, 4, 3, 4), true}, // planar, no linear buffer
        };
        // The last two entries have no mode behind them, so asking for their information fails.
        c.vbe_list = {0x101, 0x108, 0x111, 0x118, 0x102, 0x1234, 0x120};
    }
    fakebios::Machine& m = mach();
    m.hook = int10;
    RMS.io = {in8, out8, out16};
    // This must come last, as it needs the kind and the mode table and writes to the machine's
    // memory.
    set_mode(3);
}

uint32_t text_base()
{
    return g_card.mode == 7 ? 0xb0000 : 0xb8000;
}

// The low byte is the character, the high byte the attribute. With 80 columns, row 1, column 2 is
// cell 82, 164 bytes into the window. Row and column are not checked against the screen.
uint16_t cell(uint32_t row, uint32_t col)
{
    fakebios::Machine& m = mach();
    uint32_t cols = m.mem[0x44a] | m.mem[0x44b] << 8;
    uint32_t at = text_base() + (row * cols + col) * 2;
    return static_cast<uint16_t>(m.mem[at] | m.mem[at + 1] << 8);
}

void set_cell(uint32_t row, uint32_t col, uint16_t v)
{
    fakebios::Machine& m = mach();
    uint32_t cols = m.mem[0x44a] | m.mem[0x44b] << 8;
    uint32_t at = text_base() + (row * cols + col) * 2;
    m.mem[at] = static_cast<uint8_t>(v);
    m.mem[at + 1] = static_cast<uint8_t>(v >> 8);
}

uint8_t in8(uint16_t port)
{
    Card& c = g_card;
    if (port == 0x3cc)
        return c.misc;
    if (port == 0x3c1)
        return c.attr_index < c.attr.size() ? c.attr[c.attr_index] : 0;
    if (port == 0x3cf)
        return c.gfx_index < c.gfx.size() ? c.gfx[c.gfx_index] : 0;
    if (port == c.crtc_port() + 1)
        return c.crtc_index < c.crtc.size() ? c.crtc[c.crtc_index] : 0;
    if (port == 0x3da || port == 0x3ba) {
        // Reading the status port resets the attribute flip-flop, so the next write to 0x3c0 is
        // taken as an index.
        c.attr_data = false;
        return 0;
    }
    if (vga_port(port))
        return 0xff;
    return rm_inb(port);
}

void out8(uint8_t v, uint16_t port)
{
    Card& c = g_card;
    if (port == 0x3c2) {
        c.misc = v;
    } else if (port == 0x3c0) {
        // Port 0x3c0 takes index and data in turn, and each write flips which comes next. The
        // index keeps five bits, so 0x30 selects register 0x10.
        if (c.attr_data) {
            if (c.attr_index < c.attr.size())
                c.attr[c.attr_index] = v;
        } else {
            c.attr_index = v & 0x1f;
        }
        c.attr_data = !c.attr_data;
    } else if (port == 0x3ce) {
        c.gfx_index = v;
    } else if (port == 0x3cf) {
        if (c.gfx_index < c.gfx.size())
            c.gfx[c.gfx_index] = v;
    } else if (port == c.crtc_port()) {
        c.crtc_index = v;
    } else if (port == c.crtc_port() + 1) {
        crtc_write(c.crtc_index, v);
    } else if (vga_port(port)) {
        // Writes to video ports that are not modelled are only counted and do not reach the fake
        // PC.
        c.other_port_writes++;
    } else {
        rm_outb(v, port);
    }
}

// A word write carries the index in the low byte and the data in the high byte: 0x0e11 puts 0x0e
// into CRTC register 0x11, which unlocks registers 0-7. Only the CRTC and graphics index ports are
// split this way.
void out16(uint16_t v, uint16_t port)
{
    Card& c = g_card;
    if (port == c.crtc_port()) {
        c.crtc_index = static_cast<uint8_t>(v);
        crtc_write(c.crtc_index, static_cast<uint8_t>(v >> 8));
    } else if (port == 0x3ce) {
        c.gfx_index = static_cast<uint8_t>(v);
        if (c.gfx_index < c.gfx.size())
            c.gfx[c.gfx_index] = static_cast<uint8_t>(v >> 8);
    } else if (vga_port(port)) {
        c.other_port_writes++;
    } else {
        rm_outw(v, port);
    }
}

} // namespace fakevga
