// Fuzz target for insn_decode: arbitrary bytes in an exactly sized heap
// buffer (AddressSanitizer reports any read past it), every mode value and
// buffer lengths from -2 to 20. A decode must end in 0, -61 or -22; a
// successful one must account for every byte of its length; and the steps
// run one at a time must build the same record.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "boot/coco/insn.h"

// string.cpp reports overlapping copies through this; the decoder never
// copies, so a call is a fault.
extern "C" void boot_warn(const char*)
{
    abort();
}

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool filled = (inat_fill_directories(), true);
    (void)filled;
    if (size < 2)
        return 0;
    const insn_mode mode = static_cast<insn_mode>(data[0] % 5);  // 3, 4: other values
    const int claimed = static_cast<int>(data[1] % 23) - 2;      // -2 .. 20
    const size_t n = size - 2;
    uint8_t* buf = static_cast<uint8_t*>(malloc(n ? n : 1));
    memcpy(buf, data + 2, n);
    // The decoder may read up to buf_len bytes: never claim more than exist.
    const int buf_len = claimed > static_cast<int>(n) ? static_cast<int>(n) : claimed;

    insn whole;
    const int ret = insn_decode(&whole, buf, buf_len, mode);
    check(ret == 0 || ret == INSN_ERR_NODATA || ret == INSN_ERR_INVALID);
    if (ret == 0) {
        const int limit = buf_len < MAX_INSN_SIZE ? buf_len : MAX_INSN_SIZE;
        check(whole.length >= 1 && whole.length <= limit);
        check(whole.next_byte == buf + whole.length);
        const int parts = whole.emulate_prefix_size + whole.prefixes.nbytes + whole.rex_prefix.nbytes
            + whole.vex_prefix.nbytes + whole.opcode.nbytes + whole.modrm.nbytes + whole.sib.nbytes
            + whole.displacement.nbytes + whole.immediate.nbytes + whole.immediate2.nbytes;
        check(parts == whole.length);
    } else {
        check(whole.length == 0);
    }
    // On a failed decode it runs the ModRM step again: use a copy.
    insn copy = whole;
    (void)insn_rip_relative(&copy);

    insn stepped;
    insn_init(&stepped, buf, buf_len, mode == INSN_MODE_64 || mode == INSN_MODE_KERN);
    int r = 0;
    int (*const steps[])(insn*) = {insn_get_prefixes,     insn_get_opcode,    insn_get_modrm, insn_get_sib,
                                   insn_get_displacement, insn_get_immediate, insn_get_length};
    for (auto step : steps) {
        r = step(&stepped);
        if (r)
            break;
        check(step(&stepped) == 0);
    }
    check(r == ret || (r == 0 && ret == INSN_ERR_INVALID));
    check(memcmp(&stepped, &whole, sizeof(insn)) == 0);
    free(buf);
    return 0;
}
