// The stub's decoder on its fast path and on its careful path against zlib's inflate and
// libdeflate (when they are there), in-process on 4 MB of text and 4 MB of binary, each
// compressed at its best level, CRC-32 included, measured in the same run; at the end the
// throughputs are printed as ratios.
//
// Ours: decode_entry over a real file (reads of 8192 bytes, the CRC run over each window).
// zlib: the same file reads, inflate into a buffer of the window's size, crc32 of each. libdeflate:
// the whole file read into memory, one call into a buffer of the whole size, its crc32.
//
// The decoder prints its progress marks on standard output, so the benchmark sends standard
// output to /dev/null and its report to the original standard output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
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
#ifdef VEZ_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

using vez::pack::Bytes;

constexpr std::size_t DATA_SIZE = 4 << 20;
constexpr int TEXT = 0;
constexpr int BINARY = 1;

Bytes text_data() {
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
Bytes binary_data() {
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

const Bytes& data_of(int kind) {
    static const Bytes text = text_data();
    static const Bytes binary = binary_data();
    return kind == TEXT ? text : binary;
}

const char* name_of(int kind) { return kind == TEXT ? "text" : "binary"; }

// A file of the bytes that lives as long as the benchmark.
class TempFile {
public:
    TempFile(const Bytes& bytes, const std::string& tag)
        : path_("/tmp/vez-decode-fast-bench-" + std::to_string(getpid()) + "-" + tag) {
        vez::pack::write_file(path_, bytes);
    }
    ~TempFile() { std::remove(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void finish(benchmark::State& state, std::size_t packed) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * DATA_SIZE));
    state.counters["packed_%"] = 100.0 * static_cast<double>(packed) / static_cast<double>(DATA_SIZE);
}

void vez_decode(benchmark::State& state, bool careful) {
    const int kind = static_cast<int>(state.range(0));
    const Bytes& data = data_of(kind);
    const Bytes packed = vez::pack::compress(data, vez::pack::MAX_LEVEL);
    TempFile file(packed, std::string("vez-") + name_of(kind));
    const std::uint32_t expected = vez::pack::crc32(data);
    vez::build_crc_table();
    vez::reset_stub();
    vez::parse_argument("-t");  // a test run: write_output only runs the CRC
    vez::decode_use_careful_path(careful);
    if (!vez::open_archive(file.path().c_str())) {
        state.SkipWithError("cannot open the packed data");
        return;
    }
    for (auto _ : state) {
        vez::sys_seek(vez::archive_file, 0, vez::SEEK_FROM_START);
        vez::crc_start();
        vez::decode_entry(static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(data.size()));
        if (!vez::crc_matches(expected)) state.SkipWithError("decoded data does not match");
    }
    vez::close_archive();
    vez::decode_use_careful_path(false);
    finish(state, packed.size());
}

void vez_fast(benchmark::State& state) { vez_decode(state, false); }
void vez_careful(benchmark::State& state) { vez_decode(state, true); }
BENCHMARK(vez_fast)->Arg(TEXT)->Arg(BINARY)->Unit(benchmark::kMillisecond);
BENCHMARK(vez_careful)->Arg(TEXT)->Arg(BINARY)->Unit(benchmark::kMillisecond);

#ifdef VEZ_HAVE_ZLIB
void zlib_inflate(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const Bytes& data = data_of(kind);
    Bytes packed(compressBound(static_cast<uLong>(data.size())));
    uLongf packed_size = static_cast<uLongf>(packed.size());
    compress2(packed.data(), &packed_size, data.data(), static_cast<uLong>(data.size()), Z_BEST_COMPRESSION);
    packed.resize(packed_size);
    TempFile file(packed, std::string("zlib-") + name_of(kind));
    const uLong expected = crc32(0, data.data(), static_cast<uInt>(data.size()));
    int fd = open(file.path().c_str(), O_RDONLY);
    std::vector<unsigned char> input(8192);
    std::vector<unsigned char> window(vez::WINDOW_SIZE);
    for (auto _ : state) {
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
        if (crc != expected) state.SkipWithError("inflated data does not match");
    }
    close(fd);
    finish(state, packed.size());
}
BENCHMARK(zlib_inflate)->Arg(TEXT)->Arg(BINARY)->Unit(benchmark::kMillisecond);
#endif

#ifdef VEZ_HAVE_LIBDEFLATE
void libdeflate(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const Bytes& data = data_of(kind);
    libdeflate_compressor* c = libdeflate_alloc_compressor(12);
    Bytes packed(libdeflate_deflate_compress_bound(c, data.size()));
    packed.resize(libdeflate_deflate_compress(c, data.data(), data.size(), packed.data(), packed.size()));
    libdeflate_free_compressor(c);
    TempFile file(packed, std::string("libdeflate-") + name_of(kind));
    const std::uint32_t expected = libdeflate_crc32(0, data.data(), data.size());
    int fd = open(file.path().c_str(), O_RDONLY);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    Bytes input(packed.size());
    Bytes output(data.size());
    for (auto _ : state) {
        if (pread(fd, input.data(), input.size(), 0) != static_cast<ssize_t>(input.size())) {
            state.SkipWithError("cannot read the packed data");
            break;
        }
        std::size_t n = 0;
        if (libdeflate_deflate_decompress(d, input.data(), input.size(), output.data(), output.size(), &n) !=
                LIBDEFLATE_SUCCESS ||
            libdeflate_crc32(0, output.data(), n) != expected)
            state.SkipWithError("decompressed data does not match");
    }
    libdeflate_free_decompressor(d);
    close(fd);
    finish(state, packed.size());
}
BENCHMARK(libdeflate)->Arg(TEXT)->Arg(BINARY)->Unit(benchmark::kMillisecond);
#endif

// The console report, and the throughput of every run kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : benchmark::ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        // Each run, or the median of its repetitions when there are several.
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end() || run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            speeds_[run.run_name.str()] = it->second.value;
        }
        benchmark::ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios(std::ostream& out) const {
        out << "\nratios of throughput, medians where repeated (ours / peer; above 1: ours is faster; MB = 10^6 "
               "bytes)\n";
        for (int kind : {TEXT, BINARY}) {
            const std::string arg = "/" + std::to_string(kind);
            for (const char* ours : {"vez_fast", "vez_careful"})
                for (const char* peer : {"vez_careful", "zlib_inflate", "libdeflate"}) {
                    auto a = speeds_.find(ours + arg);
                    auto b = speeds_.find(peer + arg);
                    if (a == speeds_.end() || b == speeds_.end() || a == b || b->second == 0) continue;
                    char line[160];
                    std::snprintf(line, sizeof line, "  %-6s %-11s / %-12s %6.2f   (%.0f / %.0f MB/s)\n", name_of(kind),
                                  ours, peer, a->second / b->second, a->second / 1e6, b->second / 1e6);
                    out << line;
                }
        }
    }

private:
    std::map<std::string, double> speeds_;
};

}  // namespace

int main(int argc, char** argv) {
    // The report goes where standard output went; the decoder's dots go to /dev/null.
    int report_fd = dup(STDOUT_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    if (report_fd < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) return 1;
    close(null_fd);
    std::ofstream report("/dev/fd/" + std::to_string(report_fd));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;  // no colour codes in the file
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios(report);
    benchmark::Shutdown();
    return 0;
}
