// Code sites the loader redirects or replaces: static calls, paravirtual
// calls and alternatives on the test-only module sample_sites, as built and
// patched, and the refusal of damaged site lists.
#include <kavro/alternative.h>
#include <kavro/paravirt.h>
#include <kavro/preempt.h>
#include <kavro/static_call.h>

#include "standins/ksim/ksim_cpu.h"
#include "tests/standins/ksim/ksim_fixture.h"
#include "tests/standins/ksim/module_file.h"

namespace {

using sites = ksim_test;

// Finds a section by name among those that were given an address; one that was not placed counts
// as absent and yields null, so callers assert before use. The search starts at 1 because entry 0
// of an ELF section table is the reserved null entry. The result points into the image and must
// not be used after the unload.
const kmod::placed_section* placed(const kmod::image& m, const char* name)
{
    for (u32 i = 1; i < m.section_count; ++i)
        if (m.sections[i].addr && std::string(m.shstrtab + m.sections[i].name) == name)
            return &m.sections[i];
    return nullptr;
}

// Resolves a self-relative reference: the signed 32-bit value is added to the address of the field
// that holds it. A field at 0x1000 holding -0x20 refers to 0xfe0. Pass the field inside the loaded
// table, since a copy of the record elsewhere would resolve to a wrong address. memcpy avoids any
// demand on the field's alignment.
const uint8_t* place(const void* field)
{
    s32 rel;
    std::memcpy(&rel, field, 4);
    return static_cast<const uint8_t*>(field) + rel;
}

TEST_P(sites, calls_are_redirected_and_alternatives_applied_when_patched)
{
    ASSERT_EQ(ksim::load("sample_sites"), 0) << ksim::last_error();
    const kmod::image* m = ksim::image_of("sample_sites");
    auto run = reinterpret_cast<void (*)(int)>(kmod::symbol_address(*m, "sample_sites_run"));
    ASSERT_NE(run, nullptr);
    const bool patched = GetParam() == ksim::site_mode::patched;

    // The two alternatives: cli and sti over 5-byte paravirtual calls.
    const kmod::placed_section* alt = placed(*m, ".altinstructions");
    ASSERT_NE(alt, nullptr);
    // An exact size check, so the loop below can walk two records without leaving the section.
    ASSERT_EQ(alt->size, 2 * sizeof(alt_instr));
    for (int k = 0; k < 2; ++k) {
        const auto* rec = reinterpret_cast<const alt_instr*>(alt->addr) + k;
        const uint8_t* site = place(&rec->instr_offset);
        const std::vector<uint8_t> bytes(site, site + rec->instrlen);
        // The records come in code order, cli (0xfa) and then sti (0xfb). Patched, the one-byte
        // instruction is followed by a 4-byte no-op to fill the 5 bytes of the call; as built, the
        // site still starts with the call opcode 0xe8.
        const uint8_t op = k == 0 ? 0xfa : 0xfb;
        if (patched)
            EXPECT_EQ(bytes, (std::vector<uint8_t>{op, 0x0f, 0x1f, 0x40, 0x00}));
        else
            EXPECT_EQ(bytes[0], 0xe8);
    }

    run(0);
    auto irq = ksim::cpu::irq_ops();
    // Four interrupt operations run in either mode. As built, all four go through the paravirtual
    // entries (4 + 0 + 0). Patched, the two bare calls go direct and the two alternatives execute
    // the instructions themselves (0 + 2 + 2).
    EXPECT_EQ(irq.paravirt_entry, patched ? 0u : 4u);
    EXPECT_EQ(irq.paravirt_direct, patched ? 2u : 0u);  // the bare paravirtual calls
    EXPECT_EQ(irq.trapped, patched ? 2u : 0u);          // cli and sti themselves
    // The same in both modes: patching changes the route of an operation, not its effect.
    EXPECT_EQ(irq.enables, 2u);
    EXPECT_FALSE(ksim::cpu::irqs_disabled());

    // The static call and its tail jump reach the key's target either way;
    // patched, neither passes through the trampoline.
    const kmod::placed_section* sc = placed(*m, ".static_call_sites");
    ASSERT_NE(sc, nullptr);
    ASSERT_EQ(sc->size, 2 * sizeof(static_call_site));
    int tails = 0;
    for (int k = 0; k < 2; ++k) {
        const auto* rec = reinterpret_cast<const static_call_site*>(sc->addr) + k;
        const uint8_t* site = place(&rec->addr);
        // The tail flag shares the word with the key's address, so it can be tested only after the
        // self-relative offset has been resolved.
        const bool tail = reinterpret_cast<uint64_t>(place(&rec->key)) & STATIC_CALL_SITE_TAIL;
        tails += tail;
        // A tail call is a jump (0xe9), an ordinary one a call (0xe8). Both are 5 bytes long, so
        // one target calculation serves for both.
        EXPECT_EQ(site[0], tail ? 0xe9 : 0xe8);
        // The displacement counts from the end of the 5-byte instruction: site + 5 + rel, with rel
        // stored right after the opcode.
        const uint8_t* target = site + 5 + [&] {
            s32 rel;
            std::memcpy(&rel, site + 1, 4);
            return rel;
        }();
        EXPECT_EQ(target == reinterpret_cast<const uint8_t*>(&__SCT__preempt_schedule), !patched);
        EXPECT_EQ(target == static_cast<const uint8_t*>(__SCK__preempt_schedule.func), patched);
    }
    EXPECT_EQ(tails, 1);
    run(1);
    // One call for the ordinary site and one for the tail jump, in total over both runs.
    EXPECT_EQ(ksim::cpu::schedule_calls(), 2u);
    EXPECT_EQ(ksim::violations().size(), 0u);
    ASSERT_EQ(ksim::unload("sample_sites"), 0);
    expect_nothing_left();
}

// One way to spoil a good module file: `apply` edits the copy it is given, and `message` is the
// text that the loader's error must contain.
struct damage {
    const char* name;
    void (*apply)(module_file& f);
    const char* message;
};

// Most rows shift a relocation's addend, so that the loaded record points at the wrong place; the
// others change a byte of the record. `relas(...)[1]` is still entry 0, because a static-call
// record has two relocated fields, the address and then the key. Byte 4 of a paravirtual record is
// its type: flipping its lowest bit names a neighbouring operation, which the call does not reach.
// A replacement length of 6 exceeds the 5-byte site, and an addend of 1 << 20 moves the site 1 MiB
// away.
const damage damaged_lists[] = {
    {"static_call_off_its_call", [](module_file& f) { f.relas(".static_call_sites").front()->r_addend += 1; },
     ".static_call_sites entry 0: does not branch to the key's trampoline"},
    {"static_call_key_not_a_key", [](module_file& f) { f.relas(".static_call_sites")[1]->r_addend += 8; },
     ".static_call_sites entry 0: key is not an imported static-call key"},
    {"paravirt_site_off_its_call", [](module_file& f) { f.relas(".parainstructions").front()->r_addend += 1; },
     ".parainstructions entry 0: is not a call to its operation's entry"},
    {"paravirt_type_swapped", [](module_file& f) { f.data(".parainstructions")[4] ^= 1; },
     ".parainstructions entry 0: is not a call to its operation's entry"},
    {"paravirt_type_unknown", [](module_file& f) { f.data(".parainstructions")[4] = PARAVIRT_TYPES; },
     ".parainstructions entry 0: unknown type or length"},
    {"alternative_longer_than_its_site",
     [](module_file& f) { f.data(".altinstructions")[offsetof(alt_instr, replacementlen)] = 6; },
     ".altinstructions entry 0: replacement outside .altinstr_replacement or too long"},
    {"alternative_outside_the_code",
     [](module_file& f) { f.relas(".altinstructions").front()->r_addend += 1 << 20; },
     ".altinstructions entry 0: original instructions outside the code"},
};

TEST_P(sites, damaged_site_lists_are_refused)
{
    const auto good = module_file::read(module_path("sample_sites"));
    ASSERT_FALSE(good.bytes.empty());
    for (const auto& d : damaged_lists) {
        SCOPED_TRACE(d.name);
        // Each row damages a fresh copy, so the reported error comes from that row's change alone.
        module_file f = good;
        d.apply(f);
        EXPECT_LT(ksim::load_bytes(f.bytes), 0);
        EXPECT_NE(ksim::last_error().find(d.message), std::string::npos) << ksim::last_error();
        expect_nothing_left();
    }
    // The untouched bytes must still load after all the refusals, which shows that the damage was
    // the cause and that a refused load does not block a later one.
    ASSERT_EQ(ksim::load_bytes(good.bytes), 0) << ksim::last_error();
    EXPECT_EQ(ksim::unload("sample_sites"), 0);
    expect_nothing_left();
}

// TEST_P bodies run only once their suite is instantiated; the parameter given here is the site
// mode that GetParam() returns above.
KSIM_BOTH_SITE_MODES(sites);

}  // namespace
