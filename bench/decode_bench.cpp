// Throughput of the stub's decoder (decode_entry over a real file, CRC included, nothing
// written) against zlib's inflate of the same data, read the same way and run through zlib's
// CRC-32, measured in the same run.
//
// The decoder prints its progress marks on standard output, so the benchmark sends standard
// output to /dev/null and its report to the original standard output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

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
#include "driver/driver.h"
#include "platform/platform.h"

#ifdef VEZ_HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

using vez::pack::Bytes;

constexpr std::size_t DATA_SIZE = 4 << 20;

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
    return kind == 0 ? text : binary;
}

const char* name_of(int kind) { return kind == 0 ? "text" : "binary"; }

std::string temp_file(const Bytes& bytes, const std::string& tag) {
    std::string path = "/tmp/vez-decode-bench-" + std::to_string(getpid()) + "-" + tag;
    vez::pack::write_file(path, bytes);
    return path;
}

void vez_decode(benchmark::State& state) {
    const Bytes& data = data_of(static_cast<int>(state.range(0)));
    Bytes packed = vez::pack::compress(data, vez::pack::DEFAULT_LEVEL);
    std::string path = temp_file(packed, std::string("vez-") + name_of(static_cast<int>(state.range(0))));
    std::uint32_t expected = vez::pack::crc32(data);
    vez::build_crc_table();
    vez::reset_stub();
    vez::parse_argument("-t");  // a test run: write_output only runs the CRC
    if (!vez::open_archive(path.c_str())) {
        state.SkipWithError("cannot open the packed data");
        std::remove(path.c_str());
        return;
    }
    for (auto _ : state) {
        vez::sys_seek(vez::archive_file, 0, vez::SEEK_FROM_START);
        vez::crc_start();
        vez::decode_entry(static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(data.size()));
        if (!vez::crc_matches(expected)) state.SkipWithError("decoded data does not match");
    }
    vez::close_archive();
    std::remove(path.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    state.counters["packed_%"] = 100.0 * static_cast<double>(packed.size()) / static_cast<double>(data.size());
}
BENCHMARK(vez_decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

#ifdef VEZ_HAVE_ZLIB
// zlib at its default level: raw deflate read in 8192-byte chunks and inflated into a buffer of
// the stub's window size, each full buffer run through crc32, as the stub does.
void zlib_inflate(benchmark::State& state) {
    const Bytes& data = data_of(static_cast<int>(state.range(0)));
    Bytes packed(compressBound(static_cast<uLong>(data.size())));
    uLongf packed_size = static_cast<uLongf>(packed.size());
    compress2(packed.data(), &packed_size, data.data(), static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
    packed.resize(packed_size);
    std::string path = temp_file(packed, std::string("zlib-") + name_of(static_cast<int>(state.range(0))));
    uLong expected = crc32(0, data.data(), static_cast<uInt>(data.size()));
    int fd = open(path.c_str(), O_RDONLY);
    std::vector<unsigned char> input(8192);
    std::vector<unsigned char> window(26624);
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
    std::remove(path.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    state.counters["packed_%"] = 100.0 * static_cast<double>(packed.size()) / static_cast<double>(data.size());
}
BENCHMARK(zlib_inflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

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
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);  // no colour codes in the file
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
