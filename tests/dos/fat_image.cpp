/*
 * Reads a FAT16 disk image held in memory into a map from slash-separated short-name paths, such
 * as "C001/RUN/A.TXT", to entries holding attribute bits, packed time and date, and file contents.
 * read_fat16 checks a minimum size and hands the bytes to Volume, which takes the layout from boot
 * sector fields, walks the root directory and follows cluster chains through the first FAT into
 * subdirectories and files. Problems are thrown as std::runtime_error: an image without "FAT16" at
 * offset 54, a chain that loops or leaves the image, or a file longer than its chain.
 */
#include "fat_image.h"

#include <stdexcept>

namespace vez::test {

namespace {

constexpr std::uint8_t ATTRIBUTE_VOLUME = 0x08;
constexpr std::uint8_t ATTRIBUTE_DIRECTORY = 0x10;
constexpr std::uint8_t LONG_NAME = 0x0F;
constexpr std::uint8_t DELETED = 0xE5;
constexpr std::uint16_t LAST_CLUSTER = 0xFFF8;
constexpr std::size_t ENTRY_SIZE = 32;

class Volume {
public:
    // The regions follow one another: reserved sectors, then the FAT copies, then the fixed root
    // directory, then the data clusters. With 512-byte sectors and 512 root entries, the root
    // takes 16384 bytes, exactly 32 sectors; a size that is not a whole number of sectors is
    // rounded up.
    explicit Volume(const pack::Bytes& image) : image_(image) {
        sector_size_ = word(11);
        cluster_size_ = static_cast<std::size_t>(image_.at(13)) * sector_size_;
        fat_start_ = static_cast<std::size_t>(word(14)) * sector_size_;
        std::size_t fat_size = static_cast<std::size_t>(word(22)) * sector_size_;
        root_start_ = fat_start_ + image_.at(16) * fat_size;
        root_size_ = static_cast<std::size_t>(word(17)) * ENTRY_SIZE;
        data_start_ = root_start_ + (root_size_ + sector_size_ - 1) / sector_size_ * sector_size_;
        if (sector_size_ == 0 || cluster_size_ == 0 || std::string(image.begin() + 54, image.begin() + 59) != "FAT16")
            throw std::runtime_error("not a FAT16 image");
    }

    void list(std::map<std::string, FatEntry>& tree) const { list_directory(read_root(), "", tree); }

private:
    std::uint16_t word(std::size_t at) const {
        return static_cast<std::uint16_t>(image_.at(at) | image_.at(at + 1) << 8);
    }

    pack::Bytes read_root() const {
        return pack::Bytes(image_.begin() + static_cast<std::ptrdiff_t>(root_start_),
                           image_.begin() + static_cast<std::ptrdiff_t>(root_start_ + root_size_));
    }

    // Data clusters are numbered from 2, so cluster 2 starts at data_start_. Cluster values 0 and
    // 1 give an empty result, and values from 0xFFF8 up end the chain. A chain with more steps
    // than the image has clusters must revisit a cluster, so it is taken as a loop.
    pack::Bytes read_chain(std::uint16_t cluster) const {
        pack::Bytes out;
        for (std::size_t steps = 0; cluster >= 2 && cluster < LAST_CLUSTER; ++steps) {
            if (steps > image_.size() / cluster_size_) throw std::runtime_error("cluster chain loops");
            std::size_t at = data_start_ + static_cast<std::size_t>(cluster - 2) * cluster_size_;
            if (at + cluster_size_ > image_.size()) throw std::runtime_error("cluster beyond the image");
            out.insert(out.end(), image_.begin() + static_cast<std::ptrdiff_t>(at),
                       image_.begin() + static_cast<std::ptrdiff_t>(at + cluster_size_));
            cluster = word(fat_start_ + 2 * static_cast<std::size_t>(cluster));
        }
        return out;
    }

    // Turns the space-padded 8.3 fields into "NAME.EXT", or into "NAME" with no dot when the
    // extension is blank.
    static std::string short_name(const pack::Bytes& entry) {
        auto trimmed = [&](std::size_t from, std::size_t length) {
            std::string text(entry.begin() + static_cast<std::ptrdiff_t>(from),
                             entry.begin() + static_cast<std::ptrdiff_t>(from + length));
            return text.substr(0, text.find_last_not_of(' ') + 1);
        };
        std::string name = trimmed(0, 8);
        std::string extension = trimmed(8, 3);
        return extension.empty() ? name : name + "." + extension;
    }

    void list_directory(const pack::Bytes& entries, const std::string& prefix,
                        std::map<std::string, FatEntry>& tree) const {
        for (std::size_t at = 0; at + ENTRY_SIZE <= entries.size(); at += ENTRY_SIZE) {
            pack::Bytes entry(entries.begin() + static_cast<std::ptrdiff_t>(at),
                              entries.begin() + static_cast<std::ptrdiff_t>(at + ENTRY_SIZE));
            // A first byte of zero marks the end of the directory, so no later slot is read.
            // Deleted slots, "." and "..", long-name parts and the volume label are skipped.
            if (entry[0] == 0) break;
            std::uint8_t attributes = entry[11];
            if (entry[0] == DELETED || entry[0] == '.' || attributes == LONG_NAME ||
                (attributes & ATTRIBUTE_VOLUME) != 0)
                continue;
            FatEntry out;
            out.attributes = attributes;
            out.time = static_cast<std::uint16_t>(entry[22] | entry[23] << 8);
            out.date = static_cast<std::uint16_t>(entry[24] | entry[25] << 8);
            out.directory = (attributes & ATTRIBUTE_DIRECTORY) != 0;
            std::uint16_t cluster = static_cast<std::uint16_t>(entry[26] | entry[27] << 8);
            std::string path = prefix + short_name(entry);
            if (out.directory) {
                list_directory(read_chain(cluster), path + "/", tree);
            } else {
                std::uint32_t size = static_cast<std::uint32_t>(entry[28] | entry[29] << 8 | entry[30] << 16) |
                                     static_cast<std::uint32_t>(entry[31]) << 24;
                // A file of size zero may have cluster 0, so no chain is read for it. The chain is
                // read in whole clusters, so only the first size bytes are kept.
                pack::Bytes data = size == 0 ? pack::Bytes{} : read_chain(cluster);
                if (data.size() < size) throw std::runtime_error(path + ": cluster chain shorter than the file");
                out.contents.assign(data.begin(), data.begin() + size);
            }
            tree[path] = out;
        }
    }

    // Only a reference is kept: the image must outlive the Volume, as it does in read_fat16.
    const pack::Bytes& image_;
    std::size_t sector_size_ = 0;
    std::size_t cluster_size_ = 0;
    std::size_t fat_start_ = 0;
    std::size_t root_start_ = 0;
    std::size_t root_size_ = 0;
    std::size_t data_start_ = 0;
};

}  // namespace

std::map<std::string, FatEntry> read_fat16(const pack::Bytes& image) {
    if (image.size() < 512) throw std::runtime_error("image too small");
    std::map<std::string, FatEntry> tree;
    Volume(image).list(tree);
    return tree;
}

}  // namespace vez::test
