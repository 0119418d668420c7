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
#include <map>
#include <string>
#include <vector>

#include "archive/reader.h"
#include "archive_writer.h"
#include "bench_data.h"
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

using namespace vez::bench;

void vez_fast(benchmark::State& state) { time_vez_decode(state, "decode-fast-bench", vez::pack::MAX_LEVEL, false); }
void vez_careful(benchmark::State& state) { time_vez_decode(state, "decode-fast-bench", vez::pack::MAX_LEVEL, true); }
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
    TempFile file("decode-fast-bench", packed, std::string("zlib-") + name_of(kind));
    const uLong expected = crc32(0, data.data(), static_cast<uInt>(data.size()));
    int fd = open(file.path().c_str(), O_RDONLY);
    std::vector<unsigned char> input(8192);
    std::vector<unsigned char> window(vez::WINDOW_SIZE);
    for (auto _ : state)
        if (inflate_file(fd, input, window) != expected) state.SkipWithError("inflated data does not match");
    close(fd);
    set_counters(state, packed.size());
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
    TempFile file("decode-fast-bench", packed, std::string("libdeflate-") + name_of(kind));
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
    set_counters(state, packed.size());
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
    RatioReporter reporter;  // no colour codes in the file
    return run_benchmarks(argc, argv, reporter, [&](std::ostream& report) { reporter.print_ratios(report); });
}
