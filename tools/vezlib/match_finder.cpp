#include "match_finder.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vez::pack {

namespace {

std::uint32_t hash3(const std::uint8_t* p, int bits) {
    std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                      static_cast<std::uint32_t>(p[2]) << 16;
    return (v * 0x9E3779B1u) >> (32 - bits);
}

// How far a and b agree, from length on, up to limit.
int extend(const std::uint8_t* a, const std::uint8_t* b, int length, int limit) {
    while (length + 8 <= limit) {
        std::uint64_t x, y;
        std::memcpy(&x, a + length, 8);
        std::memcpy(&y, b + length, 8);
        if (x != y) {
            if constexpr (std::endian::native == std::endian::little)
                return length + std::countr_zero(x ^ y) / 8;
            else
                break;
        }
        length += 8;
    }
    while (length < limit && a[length] == b[length]) ++length;
    return length;
}

std::uint32_t hash4(const std::uint8_t* p, int bits) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return (v * 0x9E3779B1u) >> (32 - bits);
}

// The tables this thread's finders gave back, all zero, for its next finders.
class TablePool {
public:
    TablePool() { kept_.reserve(KEPT); }

    std::vector<std::uint32_t> take(std::size_t size) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->size() != size) continue;
            std::vector<std::uint32_t> table = std::move(*it);
            kept_.erase(it);
            return table;
        }
        return std::vector<std::uint32_t>(size, 0);
    }

    // table must be all zero. Never allocates: the pool holds at most KEPT tables.
    void give_back(std::vector<std::uint32_t>&& table) noexcept {
        if (kept_.size() < KEPT) kept_.push_back(std::move(table));
    }

private:
    static constexpr std::size_t KEPT = 6;  // a finder of each kind
    std::vector<std::vector<std::uint32_t>> kept_;
};

TablePool& pool() {
    thread_local TablePool tables;
    return tables;
}

// Zeroes the heads of the hashes of data's positions that have at least length bytes (all of
// them when that is quicker), and the links of data's positions.
template <typename Hash>
void clear_used(std::vector<std::uint32_t>& heads, std::vector<std::uint32_t>& links, std::size_t size,
                std::size_t length, Hash hash) {
    if (size < heads.size()) {
        for (std::size_t p = 0; p + length <= size; ++p) heads[hash(p)] = 0;
    } else {
        std::fill(heads.begin(), heads.end(), 0);
    }
    std::fill_n(links.begin(), std::min(size, links.size()), 0);
}

// What a search at pos may find in data of size bytes: matches of at most max_length bytes,
// nice of them ending the search, from positions after cutoff. (Links hold position + 1: those
// at or below the cutoff are outside the window, or no position at all.)
struct SearchBounds {
    int max_length;
    int nice;
    std::size_t cutoff;
};

SearchBounds bounds_at(std::size_t pos, std::size_t size, int nice_length) {
    const int max_length = static_cast<int>(std::min<std::size_t>(size - pos, MAX_MATCH));
    return {max_length, std::min(nice_length, max_length), pos > WINDOW_SIZE ? pos - WINDOW_SIZE : 0};
}

}  // namespace

BinaryTreeMatchFinder::BinaryTreeMatchFinder(std::span<const std::uint8_t> data, int max_depth, int nice_length)
    : data_(data),
      max_depth_(max_depth),
      nice_length_(nice_length),
      heads_(pool().take(std::size_t{1} << HASH_BITS)),
      left_(pool().take(TREE_SIZE)),
      right_(pool().take(TREE_SIZE)) {}

BinaryTreeMatchFinder::~BinaryTreeMatchFinder() {
    const std::uint8_t* data = data_.data();
    auto hash = [data](std::size_t p) { return hash3(data + p, HASH_BITS); };
    clear_used(heads_, left_, data_.size(), static_cast<std::size_t>(MIN_MATCH), hash);
    std::fill_n(right_.begin(), std::min(data_.size(), right_.size()), 0);
    for (auto* table : {&heads_, &left_, &right_}) pool().give_back(std::move(*table));
}

int BinaryTreeMatchFinder::advance(std::size_t pos, std::vector<FoundMatch>* out) {
    if (data_.size() - pos < static_cast<std::size_t>(MIN_MATCH)) return 0;
    const auto [max_length, nice, cutoff] = bounds_at(pos, data_.size(), nice_length_);
    const std::uint8_t* here = data_.data() + pos;

    std::uint32_t& head = heads_[hash3(here, HASH_BITS)];
    std::size_t node = head;
    head = static_cast<std::uint32_t>(pos + 1);
    std::uint32_t* pending_smaller = &left_[pos & (TREE_SIZE - 1)];
    std::uint32_t* pending_larger = &right_[pos & (TREE_SIZE - 1)];
    if (node <= cutoff) {
        *pending_smaller = *pending_larger = 0;
        return 0;
    }
    // The new position becomes the root: the old tree is split along the search path into the
    // sequences smaller and larger than the new one. Every node on the smaller side shares
    // at least smaller_length bytes with it, and likewise for the larger side.
    int smaller_length = 0;
    int larger_length = 0;
    int length = 0;
    int best = 0;
    for (int depth = max_depth_;;) {
        const std::uint8_t* candidate = data_.data() + (node - 1);
        if (candidate[length] == here[length]) {
            length = extend(candidate, here, length + 1, max_length);
            if (length > best) {
                best = length;
                if (out)
                    out->push_back({static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(pos + 1 - node)});
                if (length >= nice) {
                    // Equal for as far as we look: the candidate's subtrees become the new root's.
                    *pending_smaller = left_[(node - 1) & (TREE_SIZE - 1)];
                    *pending_larger = right_[(node - 1) & (TREE_SIZE - 1)];
                    return best;
                }
            }
        }
        std::size_t slot = (node - 1) & (TREE_SIZE - 1);
        if (candidate[length] < here[length]) {
            *pending_smaller = static_cast<std::uint32_t>(node);
            pending_smaller = &right_[slot];
            node = *pending_smaller;
            smaller_length = length;
            length = std::min(length, larger_length);
        } else {
            *pending_larger = static_cast<std::uint32_t>(node);
            pending_larger = &left_[slot];
            node = *pending_larger;
            larger_length = length;
            length = std::min(length, smaller_length);
        }
        if (node <= cutoff || --depth == 0) {
            *pending_smaller = *pending_larger = 0;
            return best;
        }
    }
}

HashChainMatchFinder::HashChainMatchFinder(std::span<const std::uint8_t> data, int max_chain, int nice_length,
                                           int hash_bytes)
    : data_(data),
      hash_bytes_(hash_bytes),
      max_chain_(max_chain),
      nice_length_(nice_length),
      heads_(pool().take(std::size_t{1} << HASH_BITS)),
      chain_(pool().take(CHAIN_SIZE)) {}

HashChainMatchFinder::~HashChainMatchFinder() {
    // insert() and find() hash only the positions with 4 bytes or more.
    clear_used(heads_, chain_, data_.size(), 4, [this](std::size_t p) { return hash(data_.data() + p); });
    pool().give_back(std::move(heads_));
    pool().give_back(std::move(chain_));
}

std::uint32_t HashChainMatchFinder::hash(const std::uint8_t* p) const {
    return hash_bytes_ == 3 ? hash3(p, HASH_BITS) : hash4(p, HASH_BITS);
}

void HashChainMatchFinder::insert(std::size_t pos) {
    if (data_.size() - pos < 4) return;
    std::uint32_t& head = heads_[hash(data_.data() + pos)];
    chain_[pos & (CHAIN_SIZE - 1)] = head;
    head = static_cast<std::uint32_t>(pos + 1);
}

FoundMatch HashChainMatchFinder::find(std::size_t pos, int at_least) {
    FoundMatch best{0, 0};
    if (data_.size() - pos < 4) return best;
    const auto [max_length, nice, cutoff] = bounds_at(pos, data_.size(), nice_length_);
    const std::uint8_t* here = data_.data() + pos;
    std::uint32_t& head = heads_[hash(here)];
    std::size_t node = head;
    chain_[pos & (CHAIN_SIZE - 1)] = head;
    head = static_cast<std::uint32_t>(pos + 1);
    int best_length = std::max(at_least, MIN_MATCH - 1);
    if (best_length >= max_length) return best;
    // Looking for a match longer than a good one already found is worth less effort.
    constexpr int GOOD_LENGTH = 16;
    for (int chain = at_least >= GOOD_LENGTH ? max_chain_ / 4 : max_chain_; node > cutoff && chain > 0; --chain) {
        const std::uint8_t* candidate = data_.data() + (node - 1);
        // The byte that would make it longer than the best is the quickest test.
        if (candidate[best_length] == here[best_length] && candidate[0] == here[0] && candidate[1] == here[1]) {
            int length = extend(candidate, here, 0, max_length);
            if (length > best_length) {
                best_length = length;
                best = {static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(pos + 1 - node)};
                if (length >= nice) break;
            }
        }
        node = chain_[(node - 1) & (CHAIN_SIZE - 1)];
    }
    return best;
}

}  // namespace vez::pack
