/*
 * Connects the c2port module to simulated boards and gives tests helpers to drive it. The module
 * calls the callbacks in a board's ops, which find the board from the port, record the call if
 * asked and pass it to the simulator. Tests act through the device's attributes and flash_data.
 * Faults and violations gather on the boards during the run, and TearDown reports them once the
 * ports are unregistered.
 */
#include "tests/drivers/misc/c2port/c2_fixture.h"

#include <algorithm>

#include "standins/ksim/kmod_loader.h"

namespace {

// The cast holds only while ops sits at the very start of c2_board and the port keeps the pointer
// given at registration.
c2_board* board_of(c2port_device* d)
{
    return reinterpret_cast<c2_board*>(d->ops);
}

// Records the fault instead of failing on the spot; TearDown then expects the list to be empty.
void line_call(c2port_device* d)
{
    if (!ksim::mutex_held(&d->mutex))
        board_of(d)->faults.push_back("line call without the port's mutex");
}

// Unlike the other callbacks, this one does not require the port's mutex.
void cb_access(c2port_device* d, int status)
{
    c2_board* b = board_of(d);
    if (b->record)
        b->calls.push_back("access " + std::to_string(status));
    b->sim.set_access(status != 0);
}
void cb_dir(c2port_device* d, int dir)
{
    line_call(d);
    c2_board* b = board_of(d);
    if (b->record)
        b->calls.push_back("dir " + std::to_string(dir));
    b->sim.set_dir(dir);
}
int cb_get(c2port_device* d)
{
    line_call(d);
    return board_of(d)->sim.get_d();
}
void cb_set(c2port_device* d, int v)
{
    line_call(d);
    board_of(d)->sim.set_d(v);
}
void cb_ck(c2port_device* d, int v)
{
    line_call(d);
    c2_board* b = board_of(d);
    // Only the call that drives the clock high is recorded, so one full pulse adds a single entry.
    if (b->record && v)
        b->calls.push_back("ck 1");
    b->sim.set_ck(v);
}

// Each thread is a processor of its own.
const c2sim::host_clock ksim_clock = {
    nullptr,
    [](void*) { return ksim::virtual_us(); },
    [](void*) { return ksim::thread_virtual_us(); },
    [](void*) { return ksim::cpu::irqs_disabled(); },
    [](void*) { return ksim::cpu::thread_irq_enables(); },
};

// Gives null when the module is not loaded, so callers check before calling. F must match the
// export's real signature, as the cast checks nothing.
template <class F> F module_function(const char* name)
{
    const kmod::image* m = ksim::image_of("core");
    return m ? reinterpret_cast<F>(kmod::symbol_address(*m, name)) : nullptr;
}

}  // namespace

// The size is multiplied as unsigned because two unsigned shorts would promote to int: 65535 *
// 65535 is 4294836225, too big for a 32-bit int.
c2_board::c2_board(unsigned short block_size, unsigned short blocks_num)
    : ops{block_size, blocks_num, cb_access, cb_dir, cb_get, cb_set, cb_ck},
      sim(unsigned{block_size} * blocks_num, ksim_clock)
{
}

void c2port_test::SetUp()
{
    ksim_test::SetUp();
    ASSERT_EQ(ksim::load("core"), 0) << ksim::last_error();
    // Drops what loading logged, so error_lines sees only the test's own messages.
    ksim::clear_log();
}

void c2port_test::TearDown()
{
    for (auto it = ports.rbegin(); it != ports.rend(); ++it)
        remove(*it);
    // A test may have unloaded the module itself.
    if (ksim::loaded("core")) {
        EXPECT_EQ(ksim::unload("core"), 0);
    }
    EXPECT_EQ(ksim::devices::count(), 0u);
    EXPECT_EQ(ksim::devices::find_class("c2port"), nullptr);
    EXPECT_EQ(ksim::idr::live_ids(), 0u);
    EXPECT_EQ(ksim::cpu::preempt_depth(), 0);
    // Checked after the ports are gone, so line activity during unregistering counts too.
    for (const auto& b : boards) {
        EXPECT_TRUE(b->sim.violations.empty()) << b->sim.violations.front();
        EXPECT_TRUE(b->faults.empty()) << b->faults.front();
    }
    expect_nothing_left();
    ksim_test::TearDown();
}

c2port_device* c2port_test::register_ops(const std::string& name, c2port_ops* ops)
{
    auto reg = module_function<c2port_device* (*)(char*, c2port_ops*, void*)>("c2port_device_register");
    EXPECT_NE(reg, nullptr);
    if (!reg)
        return static_cast<c2port_device*>(ERR_PTR(-2));
    // The export takes a writable char*, so it gets a local copy that lives only until this
    // function returns.
    std::string n = name;
    c2port_device* p = reg(n.data(), ops, nullptr);
    // Only successful registrations are listed, so TearDown never unregisters an error pointer.
    if (!IS_ERR(p))
        ports.push_back(p);
    return p;
}

c2port_device* c2port_test::try_add(c2_board& b, const std::string& name)
{
    return register_ops(name, &b.ops);
}

c2_board& c2port_test::board(unsigned short block_size, unsigned short blocks_num)
{
    // Each board is allocated on its own, so its address, which the module holds through ops,
    // survives growth of the vector.
    boards.push_back(std::make_unique<c2_board>(block_size, blocks_num));
    return *boards.back();
}

// For tests that expect success: a failure is reported and becomes null, where try_add returns the
// error pointer.
c2port_device* c2port_test::add(c2_board& b, const std::string& name)
{
    c2port_device* p = try_add(b, name);
    EXPECT_FALSE(IS_ERR(p)) << PTR_ERR(p);
    return IS_ERR(p) ? nullptr : p;
}

void c2port_test::remove(c2port_device* port)
{
    auto unreg = module_function<void (*)(c2port_device*)>("c2port_device_unregister");
    ASSERT_NE(unreg, nullptr);
    unreg(port);
    ports.erase(std::remove(ports.begin(), ports.end(), port), ports.end());
}

ssize_t c2port_test::show(c2port_device* p, const std::string& attr, std::string* out)
{
    std::string ignored;
    return ksim::devices::read(p->dev, attr, out ? out : &ignored);
}

ssize_t c2port_test::store(c2port_device* p, const std::string& attr, const std::string& text)
{
    return ksim::devices::write(p->dev, attr, text);
}

ssize_t c2port_test::read_flash(c2port_device* p, loff_t off, size_t count, std::vector<uint8_t>* out)
{
    std::vector<uint8_t> ignored;
    return ksim::devices::bin_read(p->dev, "flash_data", off, count, out ? out : &ignored);
}

ssize_t c2port_test::write_flash(c2port_device* p, loff_t off, const std::vector<uint8_t>& data)
{
    return ksim::devices::bin_write(p->dev, "flash_data", off, data);
}

// Each store must return 1, the length of "1". Access is switched on before flash access, and a
// failed assertion leaves only this helper, not the calling test.
void c2port_test::enable(c2port_device* p)
{
    ASSERT_EQ(store(p, "access", "1"), 1);
    ASSERT_EQ(store(p, "flash_access", "1"), 1);
}

std::vector<std::string> c2port_test::error_lines()
{
    std::vector<std::string> out;
    for (const auto& l : ksim::log())
        if (l.level == 3)
            out.push_back(l.text);
    return out;
}
