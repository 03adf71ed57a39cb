// The module archive walker on crafted archives. Each archive sits in a
// heap block of exactly its size, so ASan fails the test on any read past
// its end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/kernel/modules/archive.h"

namespace {

// One "newc" member: header, name and its padding, data and its padding.
std::string member(const std::string& name, const std::string& data)
{
    char fields[13 * 8 + 1];
    const unsigned values[13] = {
        1, 0100644, 0, 0, 1, 0, unsigned(data.size()), 0, 0, 0, 0, unsigned(name.size() + 1), 0};
    for (int i = 0; i < 13; i++)
        snprintf(fields + 8 * i, 9, "%08X", values[i]);
    std::string m = "070701" + std::string(fields) + name + '\0';
    m.append(-m.size() % 4, '\0');
    return m + data + std::string(-data.size() % 4, '\0');
}

const std::string trailer = member("TRAILER!!!", "");

struct visit {
    std::vector<std::string> members;  // "name=data"
};

const char* record(void* ctx, const char* name, const uint8_t* data, uint64_t size)
{
    static_cast<visit*>(ctx)->members.push_back(std::string(name) + "="
                                                + std::string(reinterpret_cast<const char*>(data), size));
    return nullptr;
}

struct archive_case {
    const char* name;
    std::string bytes;
    const char* result;  // null: accepted
    std::vector<std::string> members;
};

TEST(mk_archive, walks_members_in_order_and_stays_inside_the_archive)
{
    const std::string five = member("a.ko", "AAAAA");
    const archive_case cases[] = {
        {"ko_members_in_order",
         five + member("notes.txt", "skip") + member("b.ko", "BB") + trailer,
         nullptr,
         {"a.ko=AAAAA", "b.ko=BB"}},
        // No trailer, and the last data ends 3 bytes short of its padding:
        // the next header would start past the end.
        {"ends_inside_the_last_padding",
         five.substr(0, five.size() - 3),
         "module archive truncated",
         {"a.ko=AAAAA"}},
        {"header_cut_short",
         member("a.ko", "AAAA") + trailer.substr(0, 60),
         "module archive truncated",
         {"a.ko=AAAA"}},
        {"data_past_the_end", member("a.ko", "AAAAAAAA").substr(0, 120), "module archive damaged", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<uint8_t[]> a(new uint8_t[c.bytes.size()]);
        memcpy(a.get(), c.bytes.data(), c.bytes.size());
        visit v;
        const char* r = mk::walk_archive(a.get(), c.bytes.size(), &v, record);
        EXPECT_STREQ(r, c.result);
        EXPECT_EQ(v.members, c.members);
    }
}

}  // namespace
