// The DOS stub in DOSBox: the same archives as the POSIX stub, with the same switches and the
// same files in the way, must end with the same status, print the same text (CR LF line ends,
// the own path as DOS names it) and leave the same files with the same bytes. Each test runs
// its cases in one DOSBox session.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive_edits.h"
#include "archive_writer.h"
#include "compressed_samples.h"
#include "damaged_archives.h"
#include "dosbox_run.h"
#include "platform_e2e.h"
#include "sfx_run.h"

namespace vez::test {
namespace {

namespace fs = std::filesystem;
using pack::Bytes;

TEST(DosEndToEnd, ExtractsLikeThePosixStub) {
    SKIP_IF_MISSING(missing_for(Emulator::DosBox));
    expect_same_as_posix<DosSession>(dos_stub_bytes(), extraction_cases(StubHost::Dos));
}

TEST(DosEndToEnd, DamageAndUnsafeNamesLikeThePosixStub) {
    SKIP_IF_MISSING(missing_for(Emulator::DosBox));
    expect_same_as_posix<DosSession>(dos_stub_bytes(), damage_and_unsafe_name_cases(StubHost::Dos));
}

// Where DOS differs: names that DOS gives another meaning (a device name, which would send
// the entry to the device and report " OK"; a trailing dot or blank, which DOS drops) are
// refused as unsafe, as on Windows; the POSIX stub extracts them (wine_e2e_test shows it).
TEST(DosEndToEnd, ReservedNamesAreRefused) {
    SKIP_IF_MISSING(missing_for(Emulator::DosBox));
    const char* const names[] = {"CON", "nul.txt", "AUX", "PRN.DAT", "COM1", "LPT9.LOG", "DIR\\CON.TXT", "X.", "X "};
    DosSession dos;
    for (const char* name : names) dos.add(pack::make_sfx(dos_stub_bytes(), with_raw_name(name)), {});
    dos.run();
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(dos.result(i).status, 2);
        EXPECT_EQ(dos.result(i).output, unsafe_name_text(names[i], dos.program_path(i)));
        EXPECT_EQ(dos.result(i).files, (Files{{"SAFE.TXT", "safe"}}));
    }
}

// The damaged and cut archives of the POSIX header tests, with the same reports. The one that
// puts the archive 8999 bytes behind the image is left out: a DOS stub looks up to file offset
// 9000 only (ArchiveIsFoundBelowFileOffset9000Only).
TEST(DosEndToEnd, DamagedArchivesLikeThePosixStub) {
    SKIP_IF_MISSING(missing_for(Emulator::DosBox));
    const std::string beyond_dos_limit = "archive just below the limit";
    std::vector<Case> cases;
    bool left_out = false;
    for (const DamagedArchive& d : damaged_archives()) {
        if (d.name == beyond_dos_limit) {
            left_out = true;
            continue;
        }
        cases.push_back(case_of(d));
    }
    EXPECT_TRUE(left_out) << "no case named \"" << beyond_dos_limit << "\"";
    expect_same_as_posix<DosSession>(dos_stub_bytes(), cases);
}

// Every rare form of the block format. (Test runs decode the same way: the other tables have them.)
TEST(DosEndToEnd, RareBlockFormsLikeThePosixStub) {
    SKIP_IF_MISSING(missing_for(Emulator::DosBox));
    expect_rare_forms_like_posix<DosSession>(dos_stub_bytes());
}

std::uint32_t mz_image_length(const Bytes& program) {
    auto word = [&](std::size_t at) { return static_cast<std::uint32_t>(program.at(at) | program.at(at + 1) << 8); };
    return (word(4) - 1) * 512 + word(2);
}

// The archive is looked for from the end of the MZ image up to file offset 9000, a byte at a
// time: the rule of the DOS program, whatever the image length.
TEST(DosEndToEnd, ArchiveIsFoundBelowFileOffset9000Only) {
    SKIP_IF_MISSING(missing_for(Emulator::DosBox));
    const Bytes stub = dos_stub_bytes();
    const std::size_t image = mz_image_length(stub);
    ASSERT_EQ(image, stub.size()) << "the stub file is its MZ image, nothing more";
    ASSERT_LT(image, 8192u);
    const Bytes archive = two_files("found\n");
    const std::string found = "found\n" + entry_line("A.TXT", 1) + entry_line("B.TXT", 1) + summary(2);
    const std::string not_found = fatal_text("Bad archive header");
    struct Placement {
        std::size_t offset;  // of the archive in the file
        std::string output;
        int status;
    };
    const Placement placements[] = {
        {image, found, 0}, {image + 1, found, 0}, {8998, found, 0},
        {8999, found, 0},  {9000, not_found, 2},  {9001, not_found, 2},
    };
    DosSession dos;
    for (const Placement& p : placements) {
        Bytes behind(p.offset - image, 0x60);  // header id bytes, but never a whole header
        behind.insert(behind.end(), archive.begin(), archive.end());
        dos.add(pack::make_sfx(stub, behind), {});
    }
    dos.run();
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    for (std::size_t i = 0; i < std::size(placements); ++i) {
        const Placement& p = placements[i];
        EXPECT_EQ(dos.result(i).status, p.status) << p.offset;
        EXPECT_EQ(dos.result(i).output, dos_text(p.output, dos.program_path(i))) << p.offset;
        EXPECT_EQ(dos.result(i).files, p.status == 0 ? (Files{{"A.TXT", "new a"}, {"B.TXT", "new b"}}) : Files{})
            << p.offset;
    }
}

// vezpack with the DOS stub: the archive goes right behind the MZ image, where the stub looks
// first, and the file runs.
TEST(DosEndToEnd, PackerPutsTheArchiveBehindTheImage) {
    SKIP_IF_MISSING(missing_for(Emulator::DosBox));
    TempDir dir;
    write_packer_input(dir.path());
    const fs::path program = dir / "PACKED.EXE";
    RunResult pack_run = run_packer(VEZPACK_PATH, dir.path(), dos_stub_path(), "Packed for DOS.\n", program);
    ASSERT_EQ(pack_run.status, 0) << pack_run.output << pack_run.errors;

    const Bytes stub = dos_stub_bytes();
    const Bytes packed = pack::read_file(program.string());
    ASSERT_NO_FATAL_FAILURE(expect_archive_right_behind_the_stub(stub, packed));

    DosSession dos;
    dos.add(packed, {});
    dos.run();
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    EXPECT_EQ(dos.result(0).status, 0);
    EXPECT_EQ(dos.result(0).output, dos_text(packer_input_listing("Packed for DOS.\n"), dos.program_path(0)));
    EXPECT_EQ(dos.result(0).files, tree_of(dir / "in"));
}

// Under DOSBox-X, on a FAT disk image: each file takes its entry's date and time through its
// handle and then exactly its entry's read-only, hidden, system and archive bits; the POSIX
// stub gives the same files the same local time and takes their write bits for read-only.
// A directory's date is never set; DOS gives it the hidden, system and read-only bits. A file
// skipped because it exists keeps its own date.
TEST(DosEndToEnd, DatesAndAttributeBitsLikeThePosixStub) {
    SKIP_IF_MISSING(missing_for(Emulator::DosBoxX));
    const std::uint32_t sample = DATED_SAMPLE;
    const Dated entries[] = {
        {"EVEN.TXT", pack::dos_timestamp(1000000000), 0x20},
        {"ODD.TXT", pack::dos_timestamp(1000000001), 0x21},
        {"SAMPLE.TXT", sample, 0x00},
        {"EPOCH.TXT", pack::DOS_EPOCH, 0x06},
        {"LATE.TXT", 0xFF9FBF7D, 0x27},    // 31 December 2107, 23:59:58
        {"MASKED.TXT", sample + 2, 0xFF},  // the directory, volume and upper bits are not set
        {"PACKED.TXT", sample + (1u << 16), 0x01, pack::METHOD_COMPRESSED},
        {"DIR\\IN.TXT", sample + (2u << 16), 0x20},
    };
    pack::ArchiveWriter writer;
    writer.add_directory("DIR", {.timestamp = sample, .access_mode = 0x10});
    add_dated(writer, entries);
    writer.add_directory("LAST", {.timestamp = sample, .access_mode = 0x12});
    const Bytes archive = writer.finish();

    DosSession dos(Emulator::DosBoxX);
    expect_dated_runs_like_posix(
        dos, dos_stub_bytes(), archive, [&](std::size_t i, const DatedRun& r, const SfxCase& posix) {
            std::map<std::string, FatEntry> disk = dos.disk_entries(i);
            for (const Dated& e : entries) {
                std::string name = host_name(e);
                const FatEntry& got = disk[name];
                std::uint32_t timestamp = kept_as_it_was(r, name) ? pack::dos_timestamp(OLD_TIME) : e.timestamp;
                EXPECT_EQ(got.time, timestamp & 0xFFFF) << name;
                EXPECT_EQ(got.date, timestamp >> 16) << name;
                EXPECT_EQ(got.time | static_cast<std::uint32_t>(got.date) << 16, packed_modification_time(posix / name))
                    << name;
                if (!kept_as_it_was(r, name)) {
                    EXPECT_EQ(got.attributes, e.access_mode & 0x27) << name;
                }
                EXPECT_EQ((got.attributes & 0x01) != 0, !writable(posix / name)) << name;
            }
            // DOS keeps the directory bit and takes the others; POSIX has nothing to give them.
            for (auto [directory, bits] : {std::pair{"DIR", 0x10}, std::pair{"LAST", 0x12}}) {
                EXPECT_TRUE(disk[directory].directory) << directory;
                EXPECT_EQ(disk[directory].attributes, bits) << directory;
                EXPECT_NE(disk[directory].date, sample >> 16) << directory;
            }
        });
}

// Ctrl+Break pressed in DOSBox-X while a large entry is extracted: DOS calls the stub's int 23h
// catcher during a DOS call, the catcher only marks the request, and the next console poll
// acts on it: "Ctl Break!", status 1, the partly written file deleted, the file before it kept.
// (DOSBox-X's console status call does not look for a typed Ctrl-C the way MS-DOS does, so
// Ctrl-C itself cannot be shown there.)
TEST(DosEndToEnd, CtrlBreakEndsTheRunAndRemovesThePartialFile) {
    SKIP_IF_MISSING(missing_for(Emulator::DosBoxX));
    pack::ArchiveWriter writer;
    writer.add_file("FIRST.TXT", bytes_of("first"));
    writer.add_file("BIG.BIN", random_bytes(3000000, 7));  // seconds of copying in the emulator
    writer.add_file("LAST.TXT", bytes_of("last"));
    DosSession dos(Emulator::DosBoxX);
    dos.add(pack::make_sfx(dos_stub_bytes(), writer.finish()), {});
    dos.press_ctrl_break_after("Extracting FIRST.TXT");
    dos.run();
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;

    const DosResult& run = dos.result(0);
    EXPECT_EQ(run.status, 1);
    const std::string start = dos_text(entry_line("FIRST.TXT", 1) + "Extracting BIG.BIN      ", dos.program_path(0));
    const std::string end = "Ctl Break!\r\n";
    ASSERT_TRUE(run.output.starts_with(start) && run.output.ends_with(end)) << run.output;
    // Between them the progress marks made before the break, and DOS's own "^C" echo.
    std::string between = run.output.substr(start.size(), run.output.size() - start.size() - end.size());
    if (between.ends_with("^C\r\n")) between.resize(between.size() - 4);
    EXPECT_EQ(between, std::string(between.size(), '.')) << run.output;
    EXPECT_LT(between.size(), 3000000 / WINDOW) << "the break came after the last chunk";
    EXPECT_EQ(run.files, (Files{{"FIRST.TXT", "first"}}));
}

}  // namespace
}  // namespace vez::test
