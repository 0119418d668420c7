/*
 * Builds prefix codes of limited length. code_lengths tries a plain Huffman tree first and falls
 * back to package-merge only when that tree is deeper than max_length. canonical_codes turns
 * lengths into bit patterns, and is_complete_code checks that lengths fill the code space exactly.
 * pair_single_symbol adjusts frequencies beforehand so that a lone symbol still yields a complete
 * two-symbol code.
 */
#include "prefix_codes.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <stdexcept>
#include <string>

#include "format.h"

namespace vez::pack {

std::vector<std::uint8_t> code_lengths(std::span<const std::uint32_t> frequencies, int max_length) {
    std::vector<std::uint8_t> lengths(frequencies.size(), 0);
    std::vector<int> used;
    for (std::size_t s = 0; s < frequencies.size(); ++s)
        if (frequencies[s] != 0) used.push_back(static_cast<int>(s));
    // With no used symbol every length stays 0.
    if (used.empty()) return lengths;
    if (used.size() == 1) {
        lengths[static_cast<std::size_t>(used[0])] = 1;
        return lengths;
    }
    // More used symbols than 2^max_length codes cannot fit: five symbols with max_length 2 throw.
    if (max_length < 1 || max_length > 30 || used.size() > (std::size_t{1} << max_length))
        throw std::invalid_argument("code_lengths: " + std::to_string(used.size()) + " symbols do not fit in " +
                                    std::to_string(max_length) + " bits");
    // Ascending by frequency, ties kept in symbol order; both methods below depend on the leaves
    // being sorted.
    std::stable_sort(used.begin(), used.end(), [&](int a, int b) { return frequencies[a] < frequencies[b]; });

    // Huffman's code first (two queues over the sorted leaves): when it keeps within the limit it
    // is the best code there is, and package-merge is needed only when it does not.
    {
        const std::size_t n = used.size();
        // Indices 0..n-1 are the sorted leaves and n..2n-2 the inner nodes in creation order.
        // Inner weights come out nondecreasing, so two queues give the lightest node without a
        // heap.
        std::vector<std::uint64_t> weight(2 * n - 1);
        std::vector<std::uint32_t> parent(2 * n - 1, 0);
        for (std::size_t i = 0; i < n; ++i) weight[i] = frequencies[static_cast<std::size_t>(used[i])];
        std::size_t leaf = 0, inner = n;
        auto lightest = [&](std::size_t next) {
            // A leaf is taken while leaves remain and either no inner node exists yet (inner ==
            // next) or the leaf weighs no more; ties go to leaves.
            if (leaf < n && (inner == next || weight[leaf] <= weight[inner])) return leaf++;
            return inner++;
        };
        for (std::size_t next = n; next < 2 * n - 1; ++next) {
            std::size_t a = lightest(next);
            std::size_t b = lightest(next);
            weight[next] = weight[a] + weight[b];
            parent[a] = parent[b] = static_cast<std::uint32_t>(next);
        }
        std::vector<int> depth(2 * n - 1, 0);
        int deepest = 0;
        // Parents have higher indices than their children, so walking down from the root at 2n-2
        // sets each parent's depth first. Frequencies 1,1,2: leaves 0 and 1 form node 3 (weight
        // 2), leaf 2 ties with it and is taken first, node 4 is the root, giving lengths 2,2,1.
        for (std::size_t i = 2 * n - 1; i-- > 0;) {
            if (i != 2 * n - 2) depth[i] = depth[parent[i]] + 1;
            if (i < n) deepest = std::max(deepest, depth[i]);
        }
        if (deepest <= max_length) {
            for (std::size_t i = 0; i < n; ++i)
                lengths[static_cast<std::size_t>(used[i])] = static_cast<std::uint8_t>(depth[i]);
            return lengths;
        }
    }

    // Package-merge: each of max_length - 1 rounds pairs up the previous list into packages and
    // merges them with the leaves; the 2n - 2 lightest items of the last list hold each symbol
    // as often as its code is long.
    struct Node {
        // Sum of the frequencies of the leaves below this item.
        std::uint64_t weight;
        int left;  // a leaf when right < 0: left is then the index into used
        int right;
    };
    std::vector<Node> nodes;
    std::vector<int> leaves;
    for (std::size_t i = 0; i < used.size(); ++i) {
        leaves.push_back(static_cast<int>(nodes.size()));
        nodes.push_back({frequencies[static_cast<std::size_t>(used[i])], static_cast<int>(i), -1});
    }
    std::vector<int> list = leaves;
    for (int round = 1; round < max_length; ++round) {
        std::vector<int> packages;
        // Adjacent items of the sorted list are paired; an odd last item is dropped.
        for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
            packages.push_back(static_cast<int>(nodes.size()));
            nodes.push_back(
                {nodes[static_cast<std::size_t>(list[i])].weight + nodes[static_cast<std::size_t>(list[i + 1])].weight,
                 list[i], list[i + 1]});
        }
        std::vector<int> merged;
        merged.reserve(leaves.size() + packages.size());
        // The merged list stays sorted by weight; on equal weights std::merge takes from the
        // leaves first.
        std::merge(leaves.begin(), leaves.end(), packages.begin(), packages.end(), std::back_inserter(merged),
                   [&](int a, int b) {
                       return nodes[static_cast<std::size_t>(a)].weight < nodes[static_cast<std::size_t>(b)].weight;
                   });
        list = std::move(merged);
    }
    // For frequencies 1,1,2 and max_length 2: round 1 packages leaves 0 and 1 (weight 2), the list
    // is leaf0, leaf1, leaf2, package, and its first four items count leaf0 twice, leaf1 twice and
    // leaf2 once, giving lengths 2,2,1.
    std::vector<int> stack(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(2 * used.size() - 2));
    // Expanding each chosen item down to its leaves adds 1 to a symbol's length for every time the
    // symbol appears.
    while (!stack.empty()) {
        const Node& node = nodes[static_cast<std::size_t>(stack.back())];
        stack.pop_back();
        if (node.right < 0) {
            ++lengths[static_cast<std::size_t>(used[static_cast<std::size_t>(node.left)])];
        } else {
            stack.push_back(node.left);
            stack.push_back(node.right);
        }
    }
    return lengths;
}

int used_symbols(std::span<const std::uint32_t> frequencies) {
    return static_cast<int>(
        std::count_if(frequencies.begin(), frequencies.end(), [](std::uint32_t f) { return f != 0; }));
}

void pair_single_symbol(std::span<std::uint32_t> frequencies) {
    // Frequencies must have at least two entries. If only symbol 7 is used, symbol 0 gets a count;
    // if only symbol 0 is used, symbol 1 gets one.
    if (used_symbols(frequencies) == 1) ++frequencies[frequencies[0] != 0 ? 1 : 0];
}

std::vector<std::uint16_t> canonical_codes(std::span<const std::uint8_t> lengths) {
    // Two extra slots let next[l + 1] be written for l up to MAX_CODE_LENGTH.
    std::array<std::uint32_t, MAX_CODE_LENGTH + 2> per_length{};
    for (std::uint8_t l : lengths) {
        if (l > MAX_CODE_LENGTH) throw std::invalid_argument("canonical_codes: length above 16");
        if (l != 0) ++per_length[l];
    }
    std::array<std::uint32_t, MAX_CODE_LENGTH + 2> next{};
    // next[l] becomes the first code of length l: the codes after all length-l codes, shifted one
    // bit longer. Lengths 2,2,1 give per_length[1]=1 and per_length[2]=2, so next[2]=(0+1)<<1=2,
    // and symbols 0,1,2 get codes 10, 11 and 0.
    for (int l = 1; l <= MAX_CODE_LENGTH; ++l) next[l + 1] = (next[l] + per_length[l]) << 1;
    std::vector<std::uint16_t> codes(lengths.size(), 0);
    for (std::size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s] != 0) codes[s] = static_cast<std::uint16_t>(next[lengths[s]]++);
    return codes;
}

bool is_complete_code(std::span<const std::uint8_t> lengths) {
    std::uint64_t coverage = 0;
    for (std::uint8_t l : lengths) {
        if (l > MAX_CODE_LENGTH) return false;
        // A code of length l takes 2^(MAX_CODE_LENGTH - l) of the space: lengths 1,2,2 take a half
        // and two quarters, exactly filling it, while a single length 1 leaves half empty.
        if (l != 0) coverage += std::uint64_t{1} << (MAX_CODE_LENGTH - l);
    }
    return coverage == std::uint64_t{1} << MAX_CODE_LENGTH;
}

}  // namespace vez::pack
