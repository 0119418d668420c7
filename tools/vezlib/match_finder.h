// Match finders over one entry's data. Their tables are taken from those the thread kept from
// its last finder, cleared where that one used them: a tiny entry costs no 512 KiB of fresh
// zeroes. Positions are offsets in the data; a match is found
// only within the window (at most 26624 bytes back) and never before the data's start, so an
// entry never depends on anything outside itself.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "format.h"

namespace vez::pack {

// A match found at some position: length bytes equal to those distance bytes back (the
// stored distance value is distance - 1).
struct FoundMatch {
    std::uint16_t length;
    std::uint16_t distance;
};

// A binary tree of the window's positions per 3-byte hash, sorted by the bytes that follow:
// each search walks one path down the tree and finds, for every length, the nearest match of
// at least that length, while re-rooting the tree at the new position. Every position must be
// given to find() or skip(), in order.
class BinaryTreeMatchFinder {
public:
    // max_depth: nodes visited per search; nice_length: a match this long ends the search.
    BinaryTreeMatchFinder(std::span<const std::uint8_t> data, int max_depth, int nice_length);
    ~BinaryTreeMatchFinder();
    BinaryTreeMatchFinder(const BinaryTreeMatchFinder&) = delete;
    BinaryTreeMatchFinder& operator=(const BinaryTreeMatchFinder&) = delete;

    // The matches at pos, with increasing lengths and each the nearest of its length; appended
    // to out. Returns the longest length found (0 for none).
    int find(std::size_t pos, std::vector<FoundMatch>& out) { return advance(pos, &out); }
    // Puts pos into the tree without reporting matches.
    void skip(std::size_t pos) { advance(pos, nullptr); }

private:
    int advance(std::size_t pos, std::vector<FoundMatch>* out);

    static constexpr int HASH_BITS = 16;
    static constexpr std::size_t TREE_SIZE = 32768;  // a power of two above the window
    static_assert(TREE_SIZE > WINDOW_SIZE && (TREE_SIZE & (TREE_SIZE - 1)) == 0);

    std::span<const std::uint8_t> data_;
    int max_depth_;
    int nice_length_;
    std::vector<std::uint32_t> heads_;  // position + 1 of each hash's root, 0 for none
    std::vector<std::uint32_t> left_;   // per position (mod TREE_SIZE): smaller sequences
    std::vector<std::uint32_t> right_;  // larger sequences
};

// Hash chains of the window's positions per 3-byte hash, newest first: quick to update, for
// the greedy and lazy parsers.
class HashChainMatchFinder {
public:
    // hash_bytes: 3 finds every match; 4 leaves out most 3-byte matches (rarely worth their
    // bits) and makes the chains shorter and the search quicker.
    HashChainMatchFinder(std::span<const std::uint8_t> data, int max_chain, int nice_length, int hash_bytes);
    ~HashChainMatchFinder();
    HashChainMatchFinder(const HashChainMatchFinder&) = delete;
    HashChainMatchFinder& operator=(const HashChainMatchFinder&) = delete;

    // The longest match at pos that is longer than at_least (nearest among equals), or a
    // length of 0. Also inserts pos.
    FoundMatch find(std::size_t pos, int at_least);
    void insert(std::size_t pos);

private:
    static constexpr int HASH_BITS = 15;
    static constexpr std::size_t CHAIN_SIZE = 32768;  // a power of two above the window
    static_assert(CHAIN_SIZE > WINDOW_SIZE && (CHAIN_SIZE & (CHAIN_SIZE - 1)) == 0);

    std::uint32_t hash(const std::uint8_t* p) const;

    std::span<const std::uint8_t> data_;
    int hash_bytes_;
    int max_chain_;
    int nice_length_;
    std::vector<std::uint32_t> heads_;  // position + 1, 0 for none
    std::vector<std::uint32_t> chain_;  // per position (mod CHAIN_SIZE): the previous one + 1
};

}  // namespace vez::pack
