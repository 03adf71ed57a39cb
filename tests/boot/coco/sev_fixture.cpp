/*
 * Gives each test a guest in a known state and turns what it did into text that can be compared.
 * The routines under test keep their state in globals, so SetUp clears these along with the fake
 * processor and simulated hypervisor, and TearDown reports the hypervisor's objections. The
 * page-attribute fakes write to the same log as the guest's exits, so exits() shows the order
 * between the two.
 */
#include "tests/boot/coco/sev_fixture.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>

#include "boot/coco/inat.h"
#include "boot/extract/cpuflags.h"

namespace sevtest {

page_fakes pages;

namespace {

std::string hex(uint64_t v)
{
    char b[32];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

// The GHCB page's address depends on the build and load, so expected logs use a fixed name.
std::string page_name(uint64_t a)
{
    return a == reinterpret_cast<uint64_t>(&early_ghcb_page) ? "ghcb" : hex(a);
}

// Noted before the result is chosen, so a failing call still appears in the log.
int page_change(const char* what, uint64_t address, bool fail)
{
    sev_hv::note(std::string(what) + " " + page_name(address));
    return fail ? -1 : 0;
}

} // namespace

// MAP_32BIT is Linux's x86-64 flag for the low 2 GiB. The mapping is never released.
void* low_alloc(size_t size)
{
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED)
        std::abort();
    return p;
}

void SevGuest::SetUp()
{
    cpu_fake_reset();
    sev_hv::reset();
    // Follows the reset, which starts the simulation anew.
    sev_hv::hv.cfg.watched_page = &early_ghcb_page;
    pages = {};

    sev_status = 0;
    sme_me_mask = 0;
    phys_addr_mask = 0x000fffffffffffffull;
    c_bit_probe = 0;
    negotiated_ghcb_version = 0;
    active_ghcb = nullptr;
    std::memset(&early_ghcb_page, 0, sizeof early_ghcb_page);
    std::memset(&snp_cpuid_copy, 0, sizeof snp_cpuid_copy);
    cpuid_max_std = cpuid_max_hyp = cpuid_max_ext = 0;
    cpu_features_collected = 0;
    std::memset(&cpu_feature_record, 0, sizeof cpu_feature_record);
    cpu_fake_set_vendor(0xd, "AuthenticAMD");
}

void SevGuest::TearDown()
{
    for (const std::string& v : sev_hv::hv.violations)
        ADD_FAILURE() << "hypervisor: " << v;
}

void SevGuest::sev_cpu(uint64_t status, uint32_t ext_max, bool sev_bit, unsigned cbit)
{
    cpu_fake_set_cpuid(0x80000000, CPU_FAKE_ANY_SUBLEAF, ext_max, 0, 0, 0);
    // For bit 47 EBX is 0x102f. The position is the low six bits, so a reader that skips the mask
    // gets 4143.
    cpu_fake_set_cpuid(0x8000001f, CPU_FAKE_ANY_SUBLEAF, sev_bit ? 0x1000f : 0x10001, cbit | (1u << 12), 0, 0);
    // Set even when the leaf denies SEV, so tests can show that the guest ignores it.
    cpu_fake_set_msr(MSR_AMD64_SEV, status);
}

std::vector<std::string> SevGuest::exits()
{
    std::vector<std::string> out;
    for (const sev_hv::exit_record& r : sev_hv::hv.log) {
        switch (r.kind) {
        case sev_hv::exit_kind::msr: out.push_back("msr " + hex(r.value)); break;
        case sev_hv::exit_kind::page: out.push_back("page " + hex(r.value)); break;
        case sev_hv::exit_kind::pvalidate: out.push_back("pvalidate " + page_name(r.value)); break;
        case sev_hv::exit_kind::rmpadjust: out.push_back("rmpadjust " + page_name(r.value)); break;
        case sev_hv::exit_kind::event: out.push_back(r.text); break;
        }
    }
    return out;
}

} // namespace sevtest

// The boot address space's page-attribute changers, as the GHCB set-up and
// release call them.
extern "C" int mark_page_decrypted(uint64_t address)
{
    return sevtest::page_change("decrypt", address, sevtest::pages.fail_decrypt);
}
extern "C" int mark_page_encrypted(uint64_t address)
{
    return sevtest::page_change("encrypt", address, sevtest::pages.fail_encrypt);
}
extern "C" int mark_page_not_present(uint64_t address)
{
    return sevtest::page_change("not present", address, sevtest::pages.fail_not_present);
}
