// Decode-speed benchmark: the image's XZ decoder (objects built with the
// image's code-generation flags) against liblzma's single-call buffer
// decoder, in one process, best of several runs each.
//
//   xz_bench --make-corpus <out> <megabytes>   gather x86-64 ELF files
//   xz_bench <corpus.xz> [runs]                 time both decoders
#include <dirent.h>
#include <lzma.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boot/extract/heap.h"
#include "boot/extract/xz/xz.h"

namespace {

using bytes = std::vector<uint8_t>;

// Replaces whatever `out` held. False means only that the open failed: an empty file gives true
// with an empty `out`, so callers that need content check the size themselves.
bool read_file(const std::string& path, bytes& out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

// Regular x86-64 ELF files of a directory tree, in name order.
void gather(const std::string& dir, std::vector<std::string>& files, int depth)
{
    // A directory that cannot be opened adds nothing and does not stop the walk.
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> names;
    // Skipping dot names also drops "." and "..", which would otherwise send the recursion back
    // into this directory and up to its parent.
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    // readdir promises no order; sorting makes the same tree yield the same file sequence, and so
    // the same corpus.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::string p = dir + "/" + n;
        struct stat st;
        // lstat does not follow symbolic links, so a link counts as neither directory nor regular
        // file: no library is gathered again through its alias and no link can form a cycle.
        if (lstat(p.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode) && depth > 0) {
            gather(p, files, depth - 1);
        } else if (S_ISREG(st.st_mode) && st.st_size >= 4096) {
            unsigned char h[20];
            std::ifstream f(p, std::ios::binary);
            // Twenty bytes reach just past the ELF machine field at offset 18. Byte 4 equal to 2
            // means 64-bit, and 62 is the low byte of the x86-64 machine number. The literal is
            // split because "\x7fE" would be read as one longer hex escape.
            if (f.read(reinterpret_cast<char*>(h), sizeof h) && std::memcmp(h, "\x7f" "ELF", 4) == 0 &&
                h[4] == 2 && h[18] == 62)
                files.push_back(p);
        }
    }
}

int make_corpus(const char* out_path, size_t mb)
{
    const size_t want = mb * 1000 * 1000;
    std::vector<std::string> files;
    gather("/usr/bin", files, 0);
    gather("/usr/lib/x86_64-linux-gnu", files, 2);
    bytes corpus;
    for (const std::string& f : files) {
        if (corpus.size() >= want)
            break;
        bytes b;
        // The last file is cut to fit: with 1,000,000 wanted and 900,000 gathered, a 300,000-byte
        // file gives its first 100,000 bytes.
        if (read_file(f, b))
            corpus.insert(corpus.end(), b.begin(), b.begin() + static_cast<long>(std::min(b.size(), want - corpus.size())));
    }
    std::FILE* o = std::fopen(out_path, "wb");
    if (o == nullptr || std::fwrite(corpus.data(), 1, corpus.size(), o) != corpus.size())
        return 1;
    std::fclose(o);
    std::printf("xz_bench: corpus of %zu bytes from %zu files\n", corpus.size(), files.size());
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--make-corpus") == 0)
        return make_corpus(argv[2], std::strtoul(argv[3], nullptr, 10));
    if (argc < 2) {
        std::fprintf(stderr, "usage: xz_bench <corpus.xz> [runs] | --make-corpus <out> <MB>\n");
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    bytes in;
    // An XZ stream footer is 12 bytes; a shorter file would make the `in.size() - 12` below wrap.
    if (!read_file(argv[1], in) || in.size() < 12) {
        std::fprintf(stderr, "xz_bench: cannot read %s\n", argv[1]);
        return 1;
    }
    // Uncompressed size from the index, via liblzma.
    lzma_stream_flags footer;
    lzma_index* idx = nullptr;
    uint64_t memlimit = UINT64_MAX;
    size_t ipos = 0;
    // The footer must be decoded first, as its backward_size locates the index just before it: in
    // a 1000-byte file with backward_size 28, the footer starts at 988 and the index at 960. This
    // takes the file to be a single stream with no padding after it.
    if (lzma_stream_footer_decode(&footer, in.data() + in.size() - 12) != LZMA_OK ||
        lzma_index_buffer_decode(&idx, &memlimit, nullptr, in.data() + in.size() - 12 - footer.backward_size, &ipos,
                                 footer.backward_size) != LZMA_OK) {
        std::fprintf(stderr, "xz_bench: bad stream\n");
        return 1;
    }
    const size_t unpacked = lzma_index_uncompressed_size(idx);
    lzma_index_end(idx, nullptr);

    // Both vectors are zero-filled here, so their memory is already written once before any timing
    // starts.
    bytes ours(unpacked), ref(unpacked);
    double best_ours = 1e9, best_ref = 1e9;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        // Heap installation, decoder setup and teardown all fall inside the timed span, as
        // liblzma's own allocations do in its span.
        boot_heap_install(reinterpret_cast<uintptr_t>(boot_heap_area), BOOT_HEAP_SIZE);
        xz_dec* d = xz_dec_init(XZ_SINGLE, 0);
        xz_buf b{in.data(), 0, in.size(), ours.data(), 0, SIZE_MAX};
        xz_ret ret = d ? xz_dec_run(d, &b) : XZ_MEM_ERROR;
        xz_dec_end(d);
        // The clock is read before the result is checked, and the minimum is kept because
        // interference from other work can only lengthen a run.
        best_ours = std::min(best_ours, seconds_since(t0));
        if (ret != XZ_STREAM_END || b.out_pos != unpacked) {
            std::fprintf(stderr, "xz_bench: our decoder failed (%d)\n", ret);
            return 1;
        }

        t0 = std::chrono::steady_clock::now();
        uint64_t ml = UINT64_MAX;
        size_t in_pos = 0, out_pos = 0;
        lzma_ret lr = lzma_stream_buffer_decode(&ml, 0, nullptr, in.data(), &in_pos, in.size(), ref.data(), &out_pos,
                                                ref.size());
        best_ref = std::min(best_ref, seconds_since(t0));
        // Unlike the image's decoder, which reports XZ_STREAM_END, liblzma's single-call decoder
        // returns LZMA_OK for a completely decoded stream.
        if (lr != LZMA_OK || out_pos != unpacked) {
            std::fprintf(stderr, "xz_bench: liblzma failed (%d)\n", lr);
            return 1;
        }
    }
    // The length checks above cannot see wrong content. The buffers hold the last run's output,
    // compared once outside the timed spans.
    if (ours != ref) {
        std::fprintf(stderr, "xz_bench: outputs differ\n");
        return 1;
    }
    // A ratio above 1 means the image's decoder is slower: 0.600 s against 0.500 s prints 1.200.
    // The size is the uncompressed one, in decimal megabytes as in make_corpus.
    std::printf("xz_decode corpus_mb=%.1f ours_s=%.3f liblzma_s=%.3f ratio=%.3f\n", unpacked / 1e6, best_ours,
                best_ref, best_ours / best_ref);
    return 0;
}
