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
// compressed so far. Small entries go to the workers in batches, so that a tree of tiny files
// costs one hand-over per batch instead of one per file; a batch is handed over when it is
// full, or when take() waits for an entry in it.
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
        Entry* next_in_batch = nullptr;
    };
    // A piece of an entry, or (batch) every entry from entry on along next_in_batch, each of a
    // single piece.
    struct Task {
        Entry* entry;
        std::size_t piece;
        bool batch = false;
    };

    // An entry at most this large goes into a batch; a batch holds at most BATCH_ENTRIES
    // entries and BATCH_BYTES of input.
    static constexpr std::size_t SMALL_ENTRY = std::size_t{1} << 16;
    static constexpr std::size_t BATCH_ENTRIES = 32;
    static constexpr std::size_t BATCH_BYTES = std::size_t{1} << 16;

    void work();
    void compress_batch(Entry* first);
    // Hands the batch being filled to the workers (with the lock held).
    void hand_over_batch();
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
    Entry* batch_first_ = nullptr;  // the batch being filled
    Entry* batch_last_ = nullptr;
    std::size_t batch_entries_ = 0;
    std::size_t batch_bytes_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// data compressed by threads workers: the same bytes as compress(data, level).
Bytes compress_parallel(std::span<const std::uint8_t> data, int level, unsigned threads);

}  // namespace vez::pack
