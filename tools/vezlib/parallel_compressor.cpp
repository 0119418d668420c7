/*
 * Runs a pool of worker threads that compress submitted entries and hands them back in the order
 * they were submitted. submit() queues one task per piece of an entry, or chains small
 * single-piece entries into a batch that travels as one task. Workers pop tasks under mutex_,
 * compress outside the lock, then store the piece in its entry and decrement remaining. take()
 * waits on piece_ready_ until the oldest entry's remaining reaches 0 and joins its pieces bit by
 * bit. All queues, counters and the batch being filled are shared under the single mutex_.
 */
#include "parallel_compressor.h"

#include <stdexcept>

#include "bit_writer.h"

namespace vez::pack {

unsigned default_threads() {
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency() returns 0 when it cannot tell; falling back to 1 keeps at least one
    // worker, without which take() would wait forever.
    return n == 0 ? 1 : n;
}

ParallelCompressor::ParallelCompressor(int level, unsigned threads, PieceDone piece_done)
    : level_(level), piece_done_(std::move(piece_done)) {
    // The level is checked before any thread starts, so this throw leaves no thread to join.
    if (level < MIN_LEVEL || level > MAX_LEVEL)
        throw std::invalid_argument("compression level " + std::to_string(level));
    if (threads == 0) threads = default_threads();
    workers_.reserve(threads);
    // If starting a thread throws partway, the destructor never runs for a half-built object;
    // stop() joins the workers already started, since a joinable std::thread being destroyed calls
    // std::terminate.
    try {
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    } catch (...) {
        stop();
        throw;
    }
}

ParallelCompressor::~ParallelCompressor() { stop(); }

void ParallelCompressor::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Clearing the queue means every idle worker woken below finds stopping_ and returns; a
        // worker in the middle of a piece finishes it and then returns on its next wait.
        tasks_.clear();
    }
    work_ready_.notify_all();
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
}

void ParallelCompressor::submit(Bytes data) {
    // Each Entry is heap-allocated so its address stays fixed while Task::entry and next_in_batch
    // point at it, however entries_ grows.
    auto entry = std::make_unique<Entry>();
    entry->data = std::move(data);
    const std::size_t size = entry->data.size();
    const std::size_t count = piece_count(size);
    entry->pieces.resize(count);
    // remaining counts pieces not yet stored; take() waits for it to reach 0.
    entry->remaining = count;
    bool several = false;  // tasks added
    {
        std::lock_guard lock(mutex_);
        pending_bytes_ += size;
        Entry* added = entry.get();
        entries_.push_back(std::move(entry));
        // A single-piece entry of at most SMALL_ENTRY bytes joins the batch instead of the queue.
        // The batch goes out once it holds BATCH_ENTRIES entries or BATCH_BYTES bytes: with
        // 1000-byte entries it leaves at 32 entries (32000 bytes), with 40000-byte entries at the
        // second one.
        if (size <= SMALL_ENTRY && count == 1) {
            if (batch_first_)
                batch_last_->next_in_batch = added;
            else
                batch_first_ = added;
            batch_last_ = added;
            ++batch_entries_;
            batch_bytes_ += size;
            // Returning here skips the notify, since no task was queued.
            if (batch_entries_ < BATCH_ENTRIES && batch_bytes_ < BATCH_BYTES) return;
            hand_over_batch();
        } else {
            // The batch before it first, to keep the order in which entries are done.
            several = count > 1 || batch_first_;
            if (batch_first_) hand_over_batch();
            for (std::size_t i = 0; i < count; ++i) tasks_.push_back({added, i});
        }
    }
    if (several)
        work_ready_.notify_all();
    else
        work_ready_.notify_one();
}

void ParallelCompressor::hand_over_batch() {
    // The whole chain goes as one task starting at its first entry; compress_batch does not read
    // the piece index.
    tasks_.push_back({batch_first_, 0, true});
    batch_first_ = batch_last_ = nullptr;
    batch_entries_ = batch_bytes_ = 0;
}

// Each chained entry is compressed whole as its only piece, with errors caught per entry so one
// failure does not stop the rest. Afterwards, under the lock, the batch's entries are all marked
// done at once and piece_done_ is told the batch's total input in one call.
void ParallelCompressor::compress_batch(Entry* first) {
    std::size_t bytes = 0;
    for (Entry* entry = first; entry; entry = entry->next_in_batch) {
        try {
            entry->pieces[0] = compress_piece(entry->data, 0, entry->data.size(), level_);
        } catch (...) {
            entry->error = std::current_exception();
        }
        bytes += entry->data.size();
    }
    std::lock_guard lock(mutex_);
    for (Entry* entry = first; entry; entry = entry->next_in_batch) entry->remaining = 0;
    if (piece_done_) piece_done_(bytes);
    piece_ready_.notify_all();
}

void ParallelCompressor::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The predicate also guards against spurious wake-ups; stopping_ wins over queued tasks,
        // which are abandoned.
        work_ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;
        Task task = tasks_.front();
        tasks_.pop_front();
        // The lock is released while compressing so other workers, submit() and take() can
        // proceed.
        lock.unlock();
        if (task.batch) {
            compress_batch(task.entry);
            lock.lock();
            continue;
        }
        // The entry stays where it is until its last piece is done: take() waits for that.
        const Bytes& data = task.entry->data;
        // With a PIECE_SIZE of 100 and 250 bytes of data, piece 2 covers bytes 200 to 250.
        const std::size_t begin = task.piece * PIECE_SIZE;
        const std::size_t end = std::min(data.size(), begin + PIECE_SIZE);
        CompressedPiece piece;
        std::exception_ptr error;
        std::size_t told = 0;
        ConsumedCallback consumed;
        if (piece_done_)
            consumed = [&](std::size_t through) {
                std::lock_guard progress_lock(mutex_);
                piece_done_(through - told);
                told = through;
            };
        try {
            piece = compress_piece(data, begin, end, level_, consumed);
        } catch (...) {
            error = std::current_exception();
        }
        // Storing the piece, the error and the decrement under the lock lets take()'s predicate
        // see them together.
        lock.lock();
        task.entry->pieces[task.piece] = std::move(piece);
        // Only the first error among an entry's pieces is kept.
        if (error && !task.entry->error) task.entry->error = error;
        --task.entry->remaining;
        // Reports whatever the consumed calls did not, so each piece's reports add up to its size.
        if (piece_done_ && end - begin > told) piece_done_(end - begin - told);
        piece_ready_.notify_all();
    }
}

ParallelCompressor::Result ParallelCompressor::take() {
    std::unique_ptr<Entry> entry;
    {
        std::unique_lock lock(mutex_);
        if (entries_.empty()) throw std::logic_error("ParallelCompressor::take: nothing submitted");
        // The oldest entry may sit in a batch still being filled, which might never fill; handing
        // it over now keeps the wait below from hanging.
        if (entries_.front()->remaining != 0 && batch_first_) {
            hand_over_batch();
            work_ready_.notify_one();
        }
        piece_ready_.wait(lock, [this] { return entries_.front()->remaining == 0; });
        entry = std::move(entries_.front());
        entries_.pop_front();
        pending_bytes_ -= entry->data.size();
    }
    // The entry is already off the queue, so after this throw the next take() moves on to the next
    // entry.
    if (entry->error) std::rethrow_exception(entry->error);
    BitWriter out;
    // Pieces are joined at bit level in piece order, so the output does not depend on which worker
    // did which piece.
    for (const CompressedPiece& piece : entry->pieces) out.append(piece.bytes, piece.bits);
    return {std::move(entry->data), out.finish()};
}

std::size_t ParallelCompressor::pending_entries() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::uint64_t ParallelCompressor::pending_bytes() const {
    std::lock_guard lock(mutex_);
    return pending_bytes_;
}

Bytes compress_parallel(std::span<const std::uint8_t> data, int level, unsigned threads) {
    // The compressor is destroyed on return, which joins its workers.
    ParallelCompressor compressor(level, threads);
    compressor.submit(Bytes(data.begin(), data.end()));
    return compressor.take().compressed;
}

}  // namespace vez::pack
