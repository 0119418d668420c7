// Entries compressed on several threads: each entry's pieces (compressor.h) are compressed
// side by side, by as many workers as asked, and joined in order. The bytes are those of
// compress() whatever the number of threads, since the pieces depend only on the data.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common.h"
#include "compressor.h"

namespace vez::pack {

// The threads to use when none are asked for: the processors of this machine.
unsigned default_threads();

// A queue of entries: submit() them in order, take() them back compressed in the same order.
// The caller bounds the memory: every entry submitted and not taken is held, with the pieces
// compressed so far.
class ParallelCompressor {
public:
    // As a piece is compressed: its input bytes newly through, now and then and at its end (in
    // all, the piece's size). Called by the worker threads, one at a time.
    using PieceDone = std::function<void(std::uint64_t input_bytes)>;

    // level 1..9 (std::invalid_argument for others); threads 0 means default_threads().
    ParallelCompressor(int level, unsigned threads, PieceDone piece_done = {});
    ~ParallelCompressor();
    ParallelCompressor(const ParallelCompressor&) = delete;
    ParallelCompressor& operator=(const ParallelCompressor&) = delete;

    // Starts compressing data, which the compressor keeps until take() gives it back.
    void submit(Bytes data);

    struct Result {
        Bytes data;
        Bytes compressed;
    };
    // The oldest entry submitted and not taken, once all its pieces are done. Rethrows what a
    // worker threw for it. There must be such an entry (std::logic_error otherwise).
    Result take();

    std::size_t pending_entries() const;
    std::uint64_t pending_bytes() const;  // input bytes of the entries submitted and not taken

private:
    struct Entry {
        Bytes data;
        std::vector<CompressedPiece> pieces;
        std::size_t remaining = 0;
        std::exception_ptr error;
    };
    struct Task {
        Entry* entry;
        std::size_t piece;
    };

    void work();
    // Ends the workers once their pieces in hand are done; the tasks not started are dropped.
    void stop();

    int level_;
    PieceDone piece_done_;
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable piece_ready_;
    std::deque<std::unique_ptr<Entry>> entries_;
    std::deque<Task> tasks_;
    std::uint64_t pending_bytes_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// data compressed by threads workers: the same bytes as compress(data, level).
Bytes compress_parallel(std::span<const std::uint8_t> data, int level, unsigned threads);

}  // namespace vez::pack
