// mzexe: writes the DOS stub as an MZ program (mz_image.h) and checks its size.
//
//   mzexe IN.elf OUT.exe [--limit BYTES]
//
// Prints the sizes; fails, leaving no output, when the image is not smaller than the limit
// (the stub looks for its archive below file offset 9000, so an image of 9000 bytes or more
// can never work).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mz_image.h"

namespace {

using vez::mz::Bytes;
using vez::mz::MzError;

[[noreturn]] void fail(const std::string& message) { throw MzError(message); }

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot open " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    long limit = -1;
    if (args.size() == 4 && args[2] == "--limit") {
        limit = std::strtol(args[3].c_str(), nullptr, 10);
        args.resize(2);
    }
    if (args.size() != 2 || limit == 0) {
        std::fprintf(stderr, "usage: mzexe IN.elf OUT.exe [--limit BYTES]\n");
        return 2;
    }
    std::remove(args[1].c_str());
    try {
        std::string report;
        Bytes image = vez::mz::make_mz_program(read_file(args[0]), report);
        std::printf("%s: %s\n", args[1].c_str(), report.c_str());
        if (limit > 0 && image.size() >= static_cast<std::size_t>(limit))
            fail("the image is not below " + std::to_string(limit) + " bytes: no archive behind it could be found");
        std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        if (!out.flush()) fail("cannot write " + args[1]);
    } catch (const std::exception& e) {
        std::remove(args[1].c_str());
        std::fprintf(stderr, "mzexe: %s\n", e.what());
        return 1;
    }
    return 0;
}
