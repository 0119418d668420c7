// Fuzz target: the image-end reader, the archive locator and the header reader over a whole
// program file (ELF header included), entry data passed over as a skipped entry would be.
#include "archive/reader.h"
#include "checksum/crc32.h"
#include "fuzz_support.h"
#include "platform/platform.h"

namespace {

void read_all_headers(void*) {
    using namespace vez;
    if (!open_archive(MEMORY_PROGRAM_PATH)) __builtin_trap();
    locate_archive();
    // Every header read moves the file at least 4 bytes on, so this ends at the end of the
    // file, where the next read is fatal.
    while (read_header()) {
        // The buffers stay zero-terminated however the header is made.
        if (entry_path[ENTRY_PATH_SIZE - 1] != 0 || comment_buffer[COMMENT_BUFFER_SIZE - 1] != 0) __builtin_trap();
        if ((entry_header.header_flags & FLAG_PATH_SLASH) != 0)
            for (const char* p = entry_path; *p != 0; ++p)
                if (*p == '/') __builtin_trap();
        sys_seek(archive_file, entry_header.compressed_size, SEEK_FROM_CURRENT);
    }
    sys_exit(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vez::build_crc_table();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vez::fuzz::reset_stub_state();
    vez::memory_set_program(data, size);
    int status = vez::memory_run(read_all_headers, nullptr, 1000);
    // The reader ends a run only through a fatal report (2) or at the end of the archive.
    if (status != 0 && status != 2) __builtin_trap();
    return 0;
}
