// The read buffer of native hosts: the program's own file is the one file read in small
// pieces (headers two bytes at a time), so it is read a large chunk at a time, and sys_seek
// moves inside the chunk without a system call where it can. Each host supplies the reads and
// the seek of its own system.
#pragma once

#include <stdint.h>
#include <string.h>

#include "platform/platform.h"

namespace vez::host {

constexpr uint32_t READ_BUFFER_SIZE = 65536;

// The buffered file: the bytes from file offset start on, of which length are valid and those
// before position taken. The system's file position stands at start + length. No handle is 0,
// which stands for "none" here, so that the buffer lies in zeroed memory.
struct ReadBuffer {
    int handle;
    int64_t start;
    uint32_t length;
    uint32_t position;
    uint8_t bytes[READ_BUFFER_SIZE];
};

inline void start_buffered(ReadBuffer& b, int handle) {
    b.handle = handle;
    b.start = 0;
    b.length = 0;
    b.position = 0;
}

// Up to count bytes from the buffered file, refilled by fill(bytes, size), which reads as much
// as it can (fewer only at the end of the file) and gives the count or -1.
template <typename Fill>
int32_t read_buffered(ReadBuffer& b, uint8_t* bytes, uint16_t count, Fill fill) {
    uint32_t total = 0;
    while (total < count) {
        if (b.position < b.length) {
            uint32_t n = b.length - b.position;
            if (n > count - total) n = count - total;
            memcpy(bytes + total, b.bytes + b.position, n);
            b.position += n;
            total += n;
            continue;
        }
        b.start += b.length;
        b.length = 0;
        b.position = 0;
        int32_t n = fill(b.bytes, READ_BUFFER_SIZE);
        if (n < 0) return SYS_FAILURE;
        if (n == 0) break;
        b.length = static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(total);
}

// Moves the buffered file's position: inside the chunk without a system call, else by
// seek_to(offset from the start), which gives whether the system moved it.
template <typename SeekTo>
int32_t seek_buffered(ReadBuffer& b, uint32_t offset, SeekOrigin origin, SeekTo seek_to) {
    int64_t target = offset;
    if (origin == SEEK_FROM_CURRENT) target += b.start + b.position;
    if (target >= b.start && target <= b.start + b.length) {
        b.position = static_cast<uint32_t>(target - b.start);
        return 0;
    }
    if (!seek_to(target)) return SYS_FAILURE;
    start_buffered(b, b.handle);
    b.start = target;
    return 0;
}

}  // namespace vez::host
