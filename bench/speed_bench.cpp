// The in-process half of bench/speed_bench.sh: our decoder and CRC-32 against zlib's and
// libdeflate's on the same data, in the same run, each measured several times and reported
// by its median. Prints rows of "measure<TAB>ours<TAB>peer<TAB>ratio" on standard output (the
// script prints the table); progress goes to standard error.
//
//   speed_bench decode RUNS ARCHIVE CORPUS_DIR   every entry of ARCHIVE (made by vezpack from
//                                                CORPUS_DIR) against every file of CORPUS_DIR
//                                                compressed by zlib -9 and libdeflate -12
//   speed_bench crc RUNS MEGABYTES               CRC-32 of a random buffer in the stub's chunks
//
// Ours runs on each of its paths, small and fast, where the decoder has a switch between them.
// Every decoder checks what it produces with a CRC-32, as an extractor does: ours with its own
// (inside decode_entry's output), zlib's inflate with zlib's crc32, libdeflate's with its own.
// Every decoder takes its compressed data from memory. Ours reads it through the stub's own
// platform seam (sys_read, sys_seek) over the in-memory host (src/platform/memory.cpp): each
// read copies the archive's next bytes into the decoder's input buffer (8192 bytes at most), and
// no system call is made, neither for the reads nor for the progress marks, which the host
// takes and drops. The stub's own reads of its file are measured by the extraction and test
// rows of bench/speed_bench.sh.
//
// Standard output goes to /dev/null while the benchmark runs, the rows to the original standard
// output.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive/reader.h"
#include "archive_writer.h"
#include "checksum/crc32.h"
#include "crc32.h"
#include "decode/decode.h"
#include "driver/driver.h"
#include "format.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "reader.h"

#ifdef VEZ_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef VEZ_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

// The decoder's switch between its small and its fast path, where the build has one.
namespace vez {
[[gnu::weak]] void decode_use_careful_path(bool careful);
}  // namespace vez

namespace {

namespace fs = std::filesystem;
using vez::pack::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t STUB_CHUNK = 26624;  // the most the stub feeds crc_update at a time

int report_fd = STDOUT_FILENO;

// One row of the table; the ratio is ours / peer.
void row(const std::string& measure, double ours, double peer, int decimals) {
    char line[512];
    std::snprintf(line, sizeof line, "%s\t%.*f\t%.*f\t%.2f\n", measure.c_str(), decimals, ours, decimals, peer,
                  ours / peer);
    if (write(report_fd, line, std::char_traits<char>::length(line)) < 0) std::exit(1);
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "speed_bench: %s\n", why.c_str());
    std::exit(1);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One contender: a name and one full pass over the data (returns false when its result is wrong).
struct Contender {
    Contender(std::string n, std::function<bool()> p) : name(std::move(n)), pass(std::move(p)) {}
    std::string name;
    std::function<bool()> pass;
    std::vector<double> seconds;
};

// Runs every contender once per round, the rounds interleaved and each starting with the next
// contender, so that the machine's drift falls on all alike; a first round warms up and is not
// counted.
void measure(std::vector<Contender>& contenders, int runs) {
    const std::size_t n = contenders.size();
    for (int round = 0; round <= runs; ++round) {
        for (std::size_t i = 0; i < n; ++i) {
            Contender& c = contenders[(i + static_cast<std::size_t>(round)) % n];
            const auto start = Clock::now();
            const bool right = c.pass();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (!right) fail(c.name + ": wrong result");
            if (round > 0) c.seconds.push_back(seconds);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Decode.

struct CorpusFile {
    Bytes data;
    std::uint32_t crc = 0;
    Bytes zlib_packed;
    Bytes libdeflate_packed;
};

struct OurEntry {
    std::uint32_t data_offset;
    std::uint32_t compressed_size;
    std::uint32_t uncompressed_size;
    std::uint32_t crc;
    bool compressed;
};

std::vector<CorpusFile> read_corpus(const fs::path& dir) {
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    std::vector<CorpusFile> files(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        files[i].data = vez::pack::read_file(paths[i].string());
        files[i].crc = vez::pack::crc32(files[i].data);
    }
    return files;
}

#ifdef VEZ_HAVE_ZLIB
// Raw deflate at level 9, as zip -9 and gzip -9 make it.
Bytes zlib_compress(const Bytes& data) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail("deflateInit2");
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) fail("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
#endif

#ifdef VEZ_HAVE_LIBDEFLATE
// Raw deflate at libdeflate's best level, 12.
Bytes libdeflate_compress(const Bytes& data) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(12);
    if (c == nullptr) fail("libdeflate_alloc_compressor");
    Bytes out(libdeflate_deflate_compress_bound(c, data.size()));
    std::size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size());
    if (n == 0 && !data.empty()) fail("libdeflate_deflate_compress");
    out.resize(n);
    libdeflate_free_compressor(c);
    return out;
}
#endif

// Our data: every file entry of the archive, where its data lies and what it must decode to.
std::vector<OurEntry> archive_entries(const Bytes& file) {
    vez::pack::ArchiveReader reader(file);
    std::vector<OurEntry> entries;
    for (const vez::pack::Entry& e : reader.entries()) {
        if (e.is_directory()) continue;
        entries.push_back({static_cast<std::uint32_t>(e.data_offset), e.header.compressed_size,
                           e.header.uncompressed_size, e.header.file_crc,
                           e.header.method == vez::pack::METHOD_COMPRESSED});
    }
    return entries;
}

// Our pass: each entry as the stub's test run takes it (decode_entry, or the stored copy in
// window-sized reads), its CRC compared with the stored one.
bool our_pass(const std::vector<OurEntry>& entries) {
    bool right = true;
    for (const OurEntry& e : entries) {
        vez::sys_seek(vez::archive_file, e.data_offset, vez::SEEK_FROM_START);
        vez::crc_start();
        if (e.compressed) {
            vez::decode_entry(e.compressed_size, e.uncompressed_size);
        } else {
            for (std::uint32_t left = e.uncompressed_size; left != 0;) {
                const auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(left, vez::WINDOW_SIZE));
                if (vez::sys_read(vez::archive_file, vez::window, n) != n) return false;
                vez::crc_update(vez::window, n);
                left -= n;
            }
        }
        right = right && vez::crc_matches(e.crc);
    }
    return right;
}

// Our pass as one run over the in-memory host, which holds the archive's bytes: the archive
// opened, every entry, the archive closed. A fatal error ends the run there (and the pass is
// wrong).
bool our_run(const std::vector<OurEntry>& entries) {
    struct Pass {
        const std::vector<OurEntry>* entries;
        bool right;
    } pass{&entries, false};
    const int status = vez::memory_run(
        [](void* context) {
            Pass& p = *static_cast<Pass*>(context);
            if (!vez::open_archive(vez::MEMORY_PROGRAM_PATH)) return;
            p.right = our_pass(*p.entries);
            vez::close_archive();
        },
        &pass, UINT_MAX);
    return status == vez::MEMORY_RUN_RETURNED && pass.right;
}

// The paths of our decoder to measure, each with what selects it: the small (careful) path,
// the one the MS-DOS build has, and the native fast loop, through the decoder's switch
// between them (decode_use_careful_path, decode/decoder.h). The switch is declared weak (below)
// so that a build whose decoder has no such switch measures its one path, as "vez".
struct OurPath {
    const char* name;
    void (*select)();
};
std::vector<OurPath> our_decode_paths() {
    if (vez::decode_use_careful_path == nullptr) return {{"vez", [] {}}};
    return {{"vez small", [] { vez::decode_use_careful_path(true); }},
            {"vez fast", [] { vez::decode_use_careful_path(false); }}};
}

int decode_command(int runs, const std::string& archive_path, const fs::path& corpus_dir) {
    std::fprintf(stderr, "speed_bench: reading %s and %s\n", archive_path.c_str(), corpus_dir.c_str());
    std::vector<CorpusFile> files = read_corpus(corpus_dir);
    const Bytes archive = vez::pack::read_file(archive_path);
    const std::vector<OurEntry> entries = archive_entries(archive);
    std::uint64_t total = 0;
    std::uint64_t our_total = 0;
    std::uint64_t our_packed = 0;
    std::size_t largest = 0;
    for (const CorpusFile& f : files) {
        total += f.data.size();
        largest = std::max(largest, f.data.size());
    }
    for (const OurEntry& e : entries) {
        our_total += e.uncompressed_size;
        our_packed += e.compressed_size;
    }
    if (entries.size() != files.size() || our_total != total)
        fail("the archive holds " + std::to_string(entries.size()) + " files of " + std::to_string(our_total) +
             " bytes, the corpus " + std::to_string(files.size()) + " of " + std::to_string(total));

    // The peers' compressed data, one compressor on each of two threads.
    std::fprintf(stderr, "speed_bench: compressing %zu files with zlib -9 and libdeflate -12\n", files.size());
    std::uint64_t zlib_packed = 0;
    std::uint64_t libdeflate_packed = 0;
    std::thread zlib_thread([&] {
#ifdef VEZ_HAVE_ZLIB
        for (CorpusFile& f : files) f.zlib_packed = zlib_compress(f.data);
#endif
    });
#ifdef VEZ_HAVE_LIBDEFLATE
    for (CorpusFile& f : files) f.libdeflate_packed = libdeflate_compress(f.data);
#endif
    zlib_thread.join();
    for (const CorpusFile& f : files) {
        zlib_packed += f.zlib_packed.size();
        libdeflate_packed += f.libdeflate_packed.size();
    }

    std::vector<std::uint8_t> out(largest);
    std::vector<Contender> contenders;
    // What each peer decoder (in contenders after ours, in the same order) decodes.
    struct PeerData {
        std::string compressor;
        std::string level;
        std::uint64_t packed;
    };
    std::vector<PeerData> peers;

    vez::build_crc_table();
    vez::reset_stub();
    vez::parse_argument("-t");  // a test run: write_output only runs the CRC
    vez::memory_set_program(archive.data(), archive.size());
    for (const OurPath& path : our_decode_paths()) {
        contenders.push_back({path.name, [&entries, path] {
                                  path.select();
                                  return our_run(entries);
                              }});
    }
    const std::size_t our_count = contenders.size();

#ifdef VEZ_HAVE_ZLIB
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) fail("inflateInit2");
    peers.push_back({"zlib deflate", "-9", zlib_packed});
    contenders.push_back({"zlib inflate", [&] {
                              bool right = true;
                              for (const CorpusFile& f : files) {
                                  inflateReset(&z);
                                  z.next_in = const_cast<Bytef*>(f.zlib_packed.data());
                                  z.avail_in = static_cast<uInt>(f.zlib_packed.size());
                                  z.next_out = out.data();
                                  z.avail_out = static_cast<uInt>(f.data.size());
                                  right = right && inflate(&z, Z_FINISH) == Z_STREAM_END &&
                                          z.total_out == f.data.size() &&
                                          crc32(0, out.data(), static_cast<uInt>(f.data.size())) == f.crc;
                              }
                              return right;
                          }});
#endif
#ifdef VEZ_HAVE_LIBDEFLATE
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (d == nullptr) fail("libdeflate_alloc_decompressor");
    peers.push_back({"libdeflate", "-12", libdeflate_packed});
    contenders.push_back({"libdeflate", [&] {
                              bool right = true;
                              for (const CorpusFile& f : files) {
                                  right = right &&
                                          libdeflate_deflate_decompress(d, f.libdeflate_packed.data(),
                                                                        f.libdeflate_packed.size(), out.data(),
                                                                        f.data.size(), nullptr) == LIBDEFLATE_SUCCESS &&
                                          libdeflate_crc32(0, out.data(), f.data.size()) == f.crc;
                              }
                              return right;
                          }});
#endif

    std::fprintf(stderr, "speed_bench: decoding, %d runs\n", runs);
    measure(contenders, runs);
    if (vez::decode_use_careful_path != nullptr) vez::decode_use_careful_path(false);

    const double mb = static_cast<double>(total) / 1e6;
    const double input = static_cast<double>(total);
    for (std::size_t i = 0; i < our_count; ++i) {
        for (std::size_t p = our_count; p < contenders.size(); ++p) {
            const Contender& ours = contenders[i];
            const Contender& peer = contenders[p];
            row("decode+CRC, MB/s: " + ours.name + " -9 vs " + peer.name + " " + peers[p - our_count].level,
                mb / median(ours.seconds), mb / median(peer.seconds), 0);
        }
    }
    for (const PeerData& peer : peers)
        row("packed size, % of input: vez -9 vs " + peer.compressor + " " + peer.level,
            100.0 * static_cast<double>(our_packed) / input, 100.0 * static_cast<double>(peer.packed) / input, 2);
#ifdef VEZ_HAVE_ZLIB
    inflateEnd(&z);
#endif
#ifdef VEZ_HAVE_LIBDEFLATE
    libdeflate_free_decompressor(d);
#endif
    return 0;
}

// ---------------------------------------------------------------------------------------------
// CRC-32.

using Chunks = std::vector<std::pair<const std::uint8_t*, std::size_t>>;

// The register through every chunk in turn.
std::uint32_t our_crc(const Chunks& chunks) {
    vez::crc_start();
    for (const auto& [bytes, size] : chunks) vez::crc_update(bytes, static_cast<std::uint16_t>(size));
    return ~vez::crc_register;
}

// Our CRC's paths against zlib's and libdeflate's over the same chunks, in rows named by what.
void crc_rows(int runs, const std::string& what, const Chunks& chunks) {
    std::uint32_t expected = 0;
    std::size_t total = 0;
    for (const auto& [bytes, size] : chunks) {
        expected = vez::pack::crc32({bytes, size}, expected);
        total += size;
    }
    // Our two paths where the build has both: folding (where the processor has it) and the
    // portable table step.
    std::vector<Contender> contenders;
#if VEZ_WIDE_CRC
    if (vez::crc_folding_present())
        contenders.push_back({"vez (folding)", [&] {
                                  vez::crc_use_portable(false);
                                  return our_crc(chunks) == expected;
                              }});
    contenders.push_back({"vez (table step)", [&] {
                              vez::crc_use_portable(true);
                              return our_crc(chunks) == expected;
                          }});
#else
    contenders.push_back({"vez", [&] { return our_crc(chunks) == expected; }});
#endif
    const std::size_t our_count = contenders.size();
#ifdef VEZ_HAVE_ZLIB
    contenders.push_back({"zlib crc32", [&] {
                              uLong crc = crc32(0, nullptr, 0);
                              for (const auto& [bytes, size] : chunks) crc = crc32(crc, bytes, static_cast<uInt>(size));
                              return crc == expected;
                          }});
#endif
#ifdef VEZ_HAVE_LIBDEFLATE
    contenders.push_back({"libdeflate crc32", [&] {
                              std::uint32_t crc = 0;
                              for (const auto& [bytes, size] : chunks) crc = libdeflate_crc32(crc, bytes, size);
                              return crc == expected;
                          }});
#endif
    measure(contenders, runs);
#if VEZ_WIDE_CRC
    vez::crc_use_portable(false);
#endif
    const double gb = static_cast<double>(total) / 1e9;
    for (std::size_t i = 0; i < our_count; ++i)
        for (std::size_t p = our_count; p < contenders.size(); ++p)
            row("CRC-32 " + what + ", GB/s: " + contenders[i].name + " vs " + contenders[p].name,
                gb / median(contenders[i].seconds), gb / median(contenders[p].seconds), 2);
}

// A buffer of MEGABYTES MB in the stub's chunks (from memory, when it exceeds the caches), and
// as much again through one window-sized chunk, as the stub checks what it has just decoded.
int crc_command(int runs, std::size_t megabytes) {
    Bytes data(megabytes << 20);
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        const std::uint64_t v = rng();
        std::copy_n(reinterpret_cast<const std::uint8_t*>(&v), 8, data.data() + i);
    }
    vez::build_crc_table();
    std::fprintf(stderr, "speed_bench: CRC-32 of %zu MB, %d runs\n", megabytes, runs);
    Chunks buffer;
    Chunks window;
    for (std::size_t at = 0; at < data.size(); at += STUB_CHUNK) {
        const std::size_t n = std::min(STUB_CHUNK, data.size() - at);
        buffer.emplace_back(data.data() + at, n);
        window.emplace_back(data.data(), n);
    }
    crc_rows(runs, std::to_string(megabytes) + " MB buffer", buffer);
    crc_rows(runs, std::to_string(megabytes) + " MB in one window", window);
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: speed_bench decode RUNS ARCHIVE CORPUS_DIR\n"
                 "       speed_bench crc RUNS MEGABYTES\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    // A whole positive number, or the usage.
    const auto number = [](const char* text) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        return *text >= '0' && *text <= '9' && *end == '\0' && value <= 1000000 ? static_cast<int>(value) : 0;
    };
    const int runs = number(argv[2]);
    if (runs < 1) return usage();
    // The rows go where standard output went; the decoder's marks go to /dev/null.
    report_fd = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (report_fd < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) return 1;
    close(null_fd);
    try {
        if (command == "decode" && argc == 5) return decode_command(runs, argv[3], argv[4]);
        if (command == "crc" && argc == 4 && number(argv[3]) > 0)
            return crc_command(runs, static_cast<std::size_t>(number(argv[3])));
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return usage();
}
