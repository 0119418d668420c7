// What the decode benchmarks share: 4 MB of text and of binary data, a file of packed bytes
// for the run's length, the stub's decoder over it, zlib's inflate in the stub's read and window sizes, the counters of
// a run, and the report on the original standard output.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/reader.h"
#include "archive_writer.h"
#include "checksum/crc32.h"
#include "compressor.h"
#include "crc32.h"
#include "decode/decode.h"
#include "decode/decoder.h"
#include "driver/driver.h"
#include "platform/platform.h"

#ifdef VEZ_HAVE_ZLIB
#include <zlib.h>
#endif

namespace vez::bench {

using pack::Bytes;

inline constexpr std::size_t DATA_SIZE = 4 << 20;
inline constexpr int TEXT = 0;
inline constexpr int BINARY = 1;

inline Bytes text_data() {
    static const char* const words[] = {"the",  "archive", "window", "of",   "entry", "decoder", "a",     "bytes",
                                        "CRC",  "is",      "stub",   "and",  "code",  "lengths", "block", "DOS",
                                        "file", "header",  "in",     "with", "for",   "data",    "to",    "run"};
    std::mt19937 rng(1);
    std::string out;
    while (out.size() < DATA_SIZE) {
        out += words[rng() % 24];
        out += rng() % 13 == 0 ? "\r\n" : rng() % 17 == 0 ? ", " : " ";
    }
    out.resize(DATA_SIZE);
    return Bytes(out.begin(), out.end());
}

// Records of counters, flags and noise, as in a table of a program's data.
inline Bytes binary_data() {
    std::mt19937 rng(2);
    Bytes out;
    for (std::uint32_t record = 0; out.size() < DATA_SIZE; ++record) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(record * 3 >> (8 * i)));
        out.push_back(static_cast<std::uint8_t>(rng() % 5));
        out.push_back(0);
        out.push_back(static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() : 0xFF));
        out.push_back(static_cast<std::uint8_t>(rng()));
    }
    out.resize(DATA_SIZE);
    return out;
}

inline const Bytes& data_of(int kind) {
    static const Bytes text = text_data();
    static const Bytes binary = binary_data();
    return kind == TEXT ? text : binary;
}

inline const char* name_of(int kind) { return kind == TEXT ? "text" : "binary"; }

// A file of the bytes, /tmp/vez-<bench>-<process id>-<tag>, that lives as long as the object.
class TempFile {
public:
    TempFile(const std::string& bench, const Bytes& bytes, const std::string& tag)
        : path_("/tmp/vez-" + bench + "-" + std::to_string(getpid()) + "-" + tag) {
        pack::write_file(path_, bytes);
    }
    ~TempFile() { std::remove(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The bytes processed and the packed size in percent of the data.
inline void set_counters(benchmark::State& state, std::size_t packed) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * DATA_SIZE));
    state.counters["packed_%"] = 100.0 * static_cast<double>(packed) / static_cast<double>(DATA_SIZE);
}

// The stub's decoder on data_of(state.range(0)) packed at level, on its careful path or not:
// decode_entry over a file of the packed bytes (bench names it), as a test run (write_output
// only runs the CRC), as often as the benchmark asks.
inline void time_vez_decode(benchmark::State& state, const std::string& bench, int level, bool careful) {
    const int kind = static_cast<int>(state.range(0));
    const Bytes& data = data_of(kind);
    const Bytes packed = pack::compress(data, level);
    TempFile file(bench, packed, std::string("vez-") + name_of(kind));
    const std::uint32_t expected = pack::crc32(data);
    build_crc_table();
    reset_stub();
    parse_argument("-t");
    decode_use_careful_path(careful);
    if (!open_archive(file.path().c_str())) {
        state.SkipWithError("cannot open the packed data");
        return;
    }
    for (auto _ : state) {
        sys_seek(archive_file, 0, SEEK_FROM_START);
        crc_start();
        decode_entry(static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(data.size()));
        if (!crc_matches(expected)) state.SkipWithError("decoded data does not match");
    }
    close_archive();
    decode_use_careful_path(false);
    set_counters(state, packed.size());
}

#ifdef VEZ_HAVE_ZLIB
// Raw deflate read from fd's start in chunks of input's size and inflated into window, each
// full window run through crc32, as the stub does; returns the CRC.
inline uLong inflate_file(int fd, std::vector<unsigned char>& input, std::vector<unsigned char>& window) {
    lseek(fd, 0, SEEK_SET);
    z_stream z{};
    inflateInit(&z);
    uLong crc = crc32(0, nullptr, 0);
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (z.avail_in == 0) {
            ssize_t n = read(fd, input.data(), input.size());
            if (n <= 0) break;
            z.next_in = input.data();
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = window.data();
        z.avail_out = static_cast<uInt>(window.size());
        status = inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) break;
        crc = crc32(crc, window.data(), static_cast<uInt>(window.size() - z.avail_out));
    }
    inflateEnd(&z);
    return crc;
}
#endif

// Runs the benchmarks the command line names with reporter writing to where standard output
// went, while the decoder's marks on standard output go to /dev/null; then after(report).
// Returns main's status.
template <class After>
int run_benchmarks(int argc, char** argv, benchmark::ConsoleReporter& reporter, After after) {
    int report_fd = dup(STDOUT_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    if (report_fd < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) return 1;
    close(null_fd);
    std::ofstream report("/dev/fd/" + std::to_string(report_fd));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    after(report);
    benchmark::Shutdown();
    return 0;
}

}  // namespace vez::bench
