// How the page cache holds a file, as the benchmarks name it: the share of
// its bytes in folios of each size, read from what the kernel reports of
// the file's pages (/proc/self/pagemap for each page's frame, then
// /proc/kpageflags for the frame's place in a folio), never guessed from
// how the file was written. Both need root for the frames.
#ifndef BENCH_PAGE_CACHE_H
#define BENCH_PAGE_CACHE_H

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// "64 KiB folios 97%, 4 KiB pages 3%": the sizes that hold the most of
// the file, largest share first; or why it cannot be told. The file's
// pages are mapped and touched first, so a page not yet cached is read in
// (as the benchmarks' inputs never are: they have just been written).
inline std::string describe_page_cache(int fd, int64_t size)
{
    const int64_t page = sysconf(_SC_PAGESIZE);
    int64_t pages = (size + page - 1) / page;
    if (pages == 0)
        return "empty";
    void *mapping = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    int flags = open("/proc/kpageflags", O_RDONLY | O_CLOEXEC);
    std::string why;
    std::vector<uint64_t> entries(static_cast<size_t>(pages));
    off_t first = static_cast<off_t>(reinterpret_cast<uintptr_t>(mapping) / page * 8);
    if (mapping == MAP_FAILED)
        why = "cannot be mapped";
    else if (pagemap < 0 || flags < 0)
        why = "unknown: /proc/self/pagemap or /proc/kpageflags cannot be read";
    else if (pread(pagemap, entries.data(), entries.size() * 8, first) != static_cast<ssize_t>(entries.size() * 8))
        why = "unknown: /proc/self/pagemap gave less";
    // A folio is a head frame and the tail frames that follow it.
    const uint64_t PRESENT = 1ull << 63, FRAME = (1ull << 55) - 1, TAIL = 1ull << 16;
    std::map<int64_t, int64_t> bytes_in;  // folio size: bytes of the file in folios of it
    int64_t folio = 0;
    for (int64_t i = 0; why.empty() && i <= pages; ++i) {
        uint64_t entry = i < pages ? entries[static_cast<size_t>(i)] : 0, frame = entry & FRAME, state = 0;
        if (i < pages && (!(entry & PRESENT) || frame == 0)) {
            why = "unknown: the frames are hidden (root reads them)";
            break;
        }
        if (i < pages && pread(flags, &state, 8, static_cast<off_t>(frame * 8)) != 8) {
            why = "unknown: /proc/kpageflags gave less";
            break;
        }
        if (i < pages && (state & TAIL) && folio > 0) {
            ++folio;
            continue;
        }
        if (folio > 0)
            bytes_in[folio * page] += folio * page;
        folio = 1;
    }
    if (mapping != MAP_FAILED)
        munmap(mapping, static_cast<size_t>(size));
    if (pagemap >= 0)
        close(pagemap);
    if (flags >= 0)
        close(flags);
    if (!why.empty())
        return why;
    std::multimap<int64_t, int64_t, std::greater<int64_t>> by_share;
    for (const auto &held : bytes_in)
        by_share.insert({held.second, held.first});
    std::string text;
    int shown = 0;
    for (auto it = by_share.begin(); it != by_share.end() && shown < 3; ++it, ++shown) {
        if (it->first * 100 < pages * page && shown > 0)
            break;  // under 1%
        char part[64];
        int64_t kib = it->second / 1024;
        std::snprintf(part, sizeof part, "%s%lld %s %s %.0f%%", text.empty() ? "" : ", ",
                      static_cast<long long>(kib >= 1024 ? kib / 1024 : kib), kib >= 1024 ? "MiB" : "KiB",
                      kib == page / 1024 ? "pages" : "folios", 100.0 * it->first / (pages * page));
        text += part;
    }
    return text;
}

#endif
