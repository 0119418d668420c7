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
#include <string>
#include <vector>

#include "archive/reader.h"
#include "archive_writer.h"
#include "bench_data.h"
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

using namespace vez::bench;

void vez_decode(benchmark::State& state) { time_vez_decode(state, "decode-bench", vez::pack::DEFAULT_LEVEL, false); }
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
    TempFile file("decode-bench", packed, std::string("zlib-") + name_of(static_cast<int>(state.range(0))));
    uLong expected = crc32(0, data.data(), static_cast<uInt>(data.size()));
    int fd = open(file.path().c_str(), O_RDONLY);
    std::vector<unsigned char> input(8192);
    std::vector<unsigned char> window(26624);
    for (auto _ : state)
        if (inflate_file(fd, input, window) != expected) state.SkipWithError("inflated data does not match");
    close(fd);
    set_counters(state, packed.size());
}
BENCHMARK(zlib_inflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) {
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);  // no colour codes in the file
    return run_benchmarks(argc, argv, reporter, [](std::ostream&) {});
}
