#include "packer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>

#include "compressor.h"
#include "crc32.h"
#include "errors.h"
#include "parallel_compressor.h"
#include "reader.h"

namespace vez::pack {

namespace fs = std::filesystem;

namespace {

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

std::uint32_t timestamp_of(const struct stat& info) { return dos_timestamp(static_cast<std::int64_t>(info.st_mtime)); }

class Walker {
public:
    Walker(bool keep_going, const fs::path& exclude, Collected& out) : keep_going_(keep_going), out_(out) {
        struct stat info;
        if (!exclude.empty() && stat(exclude.c_str(), &info) == 0) exclude_ = info;
    }

    // Items found from now on are read below roots[root].
    void set_root(std::uint32_t root) { root_ = root; }

    // name: the stored name ("" for the root itself, which gets no entry of its own).
    void add(const fs::path& source, const std::string& name) {
        struct stat info;
        if (lstat(source.c_str(), &info) != 0) {
            int error = errno;
            if (name.empty()) fail(source.string(), std::strerror(error));
            return leave_out(problem(source.string(), std::strerror(error)));
        }
        if (S_ISDIR(info.st_mode)) return add_directory(source, name, info);
        add_other({source, {}}, name, info, [&](struct stat& target) { return stat(source.c_str(), &target) == 0; });
    }

private:
    // A file found: in the directory dir under the name child, or dir itself when child is
    // empty. Its path is put together only for a message.
    struct Found {
        const fs::path& dir;
        std::string_view child;
        std::string path() const { return child.empty() ? dir.string() : (dir / child).string(); }
    };

    // A directory's entry, then everything below it. Its files are looked at relative to the
    // open directory, as it is read; its subdirectories only once it is closed again, so that
    // no directory stays open while those below it are walked.
    void add_directory(const fs::path& source, const std::string& name, const struct stat& info) {
        if (!name.empty() && !add_item({source, {}}, name, true, info, false)) return;
        struct Subdirectory {
            std::string name;
            struct stat info;
        };
        std::vector<Subdirectory> subdirectories;
        int error = 0;
        int fd = open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
        DIR* listing = fd < 0 ? nullptr : fdopendir(fd);
        if (!listing) {
            error = errno;
            if (fd >= 0) close(fd);
            return leave_out(system_problem(source.string(), "cannot read directory", error));
        }
        struct Closer {
            DIR* listing;
            ~Closer() {
                if (listing) closedir(listing);
            }
        } closer{listing};
        for (;;) {
            errno = 0;
            const struct dirent* found = readdir(listing);
            if (!found) {
                error = errno;
                break;
            }
            const char* child = found->d_name;
            if (child[0] == '.' && (child[1] == 0 || (child[1] == '.' && child[2] == 0))) continue;
            std::string child_name = name.empty() ? std::string(child) : name + "/" + child;
            struct stat child_info;
            if (fstatat(fd, child, &child_info, AT_SYMLINK_NOFOLLOW) != 0) {
                int child_error = errno;
                leave_out(problem(Found{source, child}.path(), std::strerror(child_error)));
                continue;
            }
            if (S_ISDIR(child_info.st_mode)) {
                subdirectories.push_back({child, child_info});
                continue;
            }
            add_other({source, child}, std::move(child_name), child_info,
                      [&](struct stat& target) { return fstatat(fd, child, &target, 0) == 0; });
        }
        if (error != 0) return leave_out(system_problem(source.string(), "cannot read directory", error));
        closer.listing = nullptr;
        closedir(listing);
        for (const Subdirectory& sub : subdirectories)
            add_directory(source / sub.name, name.empty() ? sub.name : name + "/" + sub.name, sub.info);
    }

    // Anything but a directory; follow(target) stats a link's target.
    template <typename Follow>
    void add_other(const Found& found, std::string name, struct stat info, Follow follow) {
        bool via_link = false;
        if (S_ISLNK(info.st_mode)) {
            // A link to a file is packed as that file; a link to a directory is left out, so
            // that no walk can loop or leave the tree it was given.
            struct stat target;
            if (!follow(target) || !S_ISREG(target.st_mode)) {
                out_.skipped.push_back(found.path() + ": symbolic link to a directory or nothing, skipped");
                return;
            }
            info = target;
            via_link = true;
        }
        if (!S_ISREG(info.st_mode)) {
            out_.skipped.push_back(found.path() + ": not a regular file or directory, skipped");
            return;
        }
        if (name.empty()) throw PackError(found.path() + ": a file has no name to be stored under");
        // An archive made inside the tree it packs does not pack its own earlier version.
        if (exclude_ && exclude_->st_dev == info.st_dev && exclude_->st_ino == info.st_ino) return;
        add_item(found, std::move(name), false, info, via_link);
    }

    // An input that cannot be stored: an error, or left out under keep_going.
    void leave_out(const std::string& message) {
        if (!keep_going_) throw PackError(message);
        out_.skipped.push_back(message);
    }

    // False when the item is left out.
    bool add_item(const Found& found, std::string name, bool directory, const struct stat& info, bool via_link) {
        if (std::string problem = name_problem(name); !problem.empty()) {
            leave_out(problem);
            return false;
        }
        Item item;
        item.name = std::move(name);
        item.root = root_;
        item.directory = directory;
        item.timestamp = timestamp_of(info);
        item.unix_metadata.mode = static_cast<std::uint16_t>(info.st_mode & 07777);
        item.unix_metadata.seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
        item.unix_metadata.nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
        item.via_link = via_link;
        if (directory) {
            // A read-only directory bit would only stop the extractor from filling it.
            item.access_mode = 0;
        } else {
            item.access_mode = attributes_of(static_cast<fs::perms>(info.st_mode & 07777));
            item.size = static_cast<std::uint64_t>(info.st_size);
            if (item.size > MAX_ENTRY_SIZE) {
                leave_out(found.path() + ": file of " + std::to_string(item.size) +
                          " bytes; an archive holds files below 4 GiB");
                return false;
            }
        }
        out_.items.push_back(std::move(item));
        if (out_.items.size() > MAX_ENTRIES)
            throw PackError("more than " + std::to_string(MAX_ENTRIES) +
                            " entries; an archive holds at most that many");
        return true;
    }

    bool keep_going_;
    std::uint32_t root_ = 0;
    Collected& out_;
    std::optional<struct stat> exclude_;
};

// The temporary file being written, removed if the run ends by a signal.
volatile std::sig_atomic_t temporary_active = 0;
char temporary_path[4096];

extern "C" void remove_temporary_and_die(int signal_number) {
    if (temporary_active) unlink(temporary_path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// A file that becomes destination only by commit(); until then it is a hidden temporary file
// in the same directory (so the rename cannot cross file systems), removed on destruction.
// Destination "-" is standard output, written in place.
class AtomicFile {
public:
    explicit AtomicFile(const fs::path& destination) : destination_(destination) {
        buffer_.reserve(BUFFER_SIZE);
        if (destination == "-") {
            fd_ = STDOUT_FILENO;
            off_t start = lseek(fd_, 0, SEEK_CUR);
            start_ = start >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(start)) : std::nullopt;
            return;
        }
        fs::path directory = destination.parent_path();
        if (directory.empty()) directory = ".";
        std::string hidden = destination.filename().string();
        hidden.insert(hidden.begin(), '.');
        hidden.append(".XXXXXX");
        std::string pattern = (directory / hidden).string();
        if (pattern.size() >= sizeof temporary_path) throw PackError(destination.string() + ": path too long");
        fd_ = mkstemp(pattern.data());
        if (fd_ < 0) fail_system(destination.string(), "cannot create a file in " + directory.string(), errno);
        path_ = pattern;
        start_ = 0;
        std::memcpy(temporary_path, path_.c_str(), path_.size() + 1);
        temporary_active = 1;
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(s, remove_temporary_and_die);
    }
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    ~AtomicFile() {
        if (to_stdout()) return;
        if (fd_ >= 0) close(fd_);
        if (!committed_) unlink(path_.c_str());
        temporary_active = 0;
    }

    // Bytes are gathered and written in large pieces: the header and data of each tiny entry
    // would otherwise cost two system calls.
    void write(std::span<const std::uint8_t> bytes) {
        written_ += bytes.size();
        if (buffer_.size() + bytes.size() > BUFFER_SIZE) flush();
        if (bytes.size() >= BUFFER_SIZE)
            write_all(bytes);
        else
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }

    std::uint64_t written() const { return written_; }

    // Bytes written before, written again in place.
    void rewrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        flush();
        if (!start_)
            throw PackError(
                "-: standard output cannot seek back to the entry count, and inputs were left out "
                "after it was written (the archive written is incomplete)");
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n =
                ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(*start_ + offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail(n < 0 ? errno : ENOSPC);
            done += static_cast<std::size_t>(n);
        }
    }

    void commit(bool executable) {
        flush();
        if (to_stdout()) {
            committed_ = true;
            return;
        }
        if (fchmod(fd_, executable ? 0755 : 0644) != 0) fail(errno);
        if (fsync(fd_) != 0) fail(errno);
        int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0) fail(errno);
        if (rename(path_.c_str(), destination_.c_str()) != 0) fail(errno);
        committed_ = true;
        temporary_active = 0;
    }

private:
    static constexpr std::size_t BUFFER_SIZE = std::size_t{1} << 18;

    bool to_stdout() const { return path_.empty(); }

    void write_all(std::span<const std::uint8_t> bytes) {
        const std::uint8_t* p = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail(n < 0 ? errno : ENOSPC);
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    void flush() {
        write_all(buffer_);
        buffer_.clear();
    }

    [[noreturn]] void fail(int error) {
        pack::fail(destination_.string(),
                   system_reason("cannot write", error) + (to_stdout() ? "" : " (nothing was written)"));
    }

    fs::path destination_;
    std::string path_;  // of the temporary file; empty for standard output
    int fd_ = -1;
    std::optional<std::uint64_t> start_;  // where the output began, when it can seek
    bool committed_ = false;
    std::uint64_t written_ = 0;  // including the bytes still in buffer_
    Bytes buffer_;
};

int open_flags(bool follow_links) {
    return O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
}

// read() to the end of buffer or of the file, whichever comes first; -1 with errno on error.
// A descriptor left non-blocking is made blocking when a read would wait.
ssize_t read_fully(int fd, std::uint8_t* buffer, std::size_t size) {
    std::size_t have = 0;
    while (have < size) {
        ssize_t n = read(fd, buffer + have, std::min<std::size_t>(size - have, std::size_t{1} << 30));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Opened without waiting (open_regular): now it may wait.
            int flags = fcntl(fd, F_GETFL);
            if (flags >= 0 && (flags & O_NONBLOCK) != 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) continue;
            errno = EAGAIN;
        }
        if (n < 0) return -1;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(have);
}

// The file of an item, as it was listed, read to its size at listing; false with a message when
// it cannot be opened or read, is no longer the regular file listed, or changed since.
bool read_item(const fs::path& source, const Item& item, Bytes& out, std::string& error) {
    const std::string name = source.string();
    struct stat info;
    int fd = -1;
    try {
        fd = open_regular(source, info, item.via_link);
    } catch (const PackError& e) {
        error = e.what();
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size != item.size) {
        error = name +
                (size > item.size ? ": grew beyond its " + std::to_string(item.size)
                                  : ": shrank from " + std::to_string(item.size) + " to " + std::to_string(size)) +
                " bytes while being packed";
        return false;
    }
    if (info.st_mtim.tv_sec != item.unix_metadata.seconds ||
        static_cast<std::uint32_t>(info.st_mtim.tv_nsec) != item.unix_metadata.nanoseconds) {
        error = name + ": changed since it was listed";
        return false;
    }
    out.resize(item.size);
    ssize_t n = read_fully(fd, out.data(), out.size());
    if (n < 0) {
        error = system_problem(name, "cannot read", errno);
        return false;
    }
    if (static_cast<std::uint64_t>(n) < item.size) {
        error = name + ": shrank from " + std::to_string(item.size) + " to " + std::to_string(n) +
                " bytes while being packed";
        return false;
    }
    std::uint8_t more;
    n = read_fully(fd, &more, 1);
    if (n != 0) {
        error = n < 0 ? system_problem(name, "cannot read", errno)
                      : problem(name, "grew beyond its " + std::to_string(item.size) + " bytes while being packed");
        return false;
    }
    return true;
}

// The reader's verdict on a file's first bytes: does an archive of ours start where a stub
// would look for it? For a file that is no executable, only at its start.
bool holds_archive(std::span<const std::uint8_t> head) {
    try {
        std::size_t offset = locate_archive(head);
        const bool executable =
            (head.size() >= 2 && head[0] == 'M' && head[1] == 'Z') ||
            (head.size() >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F');
        if (offset != 0 && !executable) return false;  // the packer writes a plain archive at the start
        Header main;
        if (parse_header(head, offset, main) == 0) return false;
        return main.file_type == FILE_TYPE_MAIN_HEADER;
    } catch (const FormatError&) {
        return false;
    }
}

// The file mapped last, named when it is cut short under the mapping.
char mapped_name[4096];

// What a signal handler may print: write(), with nothing to do when it fails.
void say(const char* text) {
    if (::write(STDERR_FILENO, text, std::strlen(text)) < 0) return;
}

extern "C" void on_bus_error(int) {
    say("vezpack: ");
    say(mapped_name);
    say(": cut short while being read\n");
    _exit(2);
}

}  // namespace

int open_regular(const fs::path& path, struct stat& info, bool follow_links) {
    int fd = open(path.c_str(), open_flags(follow_links));
    if (fd < 0) {
        int error = errno;
        if (error == ELOOP && !follow_links) throw PackError(path.string() + ": not a regular file");
        fail_system(path.string(), "cannot open", error);
    }
    if (fstat(fd, &info) != 0) {
        int error = errno;
        close(fd);
        fail(path.string(), std::strerror(error));
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        throw PackError(path.string() + ": not a regular file");
    }
    // O_NONBLOCK stays: a regular file reads alike with it (read_fully clears it for a file
    // system that says otherwise), and two system calls per file are saved.
    return fd;
}

Bytes read_regular(const fs::path& path, std::uint64_t limit, bool* too_long) {
    struct stat info;
    int fd = open_regular(path, info);
    // The size the file claims is only a first guess (files under /proc claim 0).
    Bytes out;
    std::size_t have = 0;
    ssize_t n = 0;
    do {
        std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(limit + 1, std::max<std::uint64_t>(static_cast<std::uint64_t>(info.st_size) + 1,
                                                                       2 * static_cast<std::uint64_t>(have) + 4096)));
        out.resize(want);
        n = read_fully(fd, out.data() + have, want - have);
        if (n < 0) {
            int error = errno;
            close(fd);
            fail_system(path.string(), "cannot read", error);
        }
        have += static_cast<std::size_t>(n);
    } while (have == out.size() && have <= limit);
    close(fd);
    if (too_long) *too_long = have > limit;
    out.resize(std::min<std::uint64_t>(have, limit));
    return out;
}

MappedFile::MappedFile(const fs::path& path) {
    struct stat info;
    int fd = open_regular(path, info);
    size_ = static_cast<std::size_t>(info.st_size);
    if (size_ != 0) {
        void* map = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        int error = errno;
        close(fd);
        if (map == MAP_FAILED) fail_system(path.string(), "cannot read", error);
        data_ = static_cast<const std::uint8_t*>(map);
        std::snprintf(mapped_name, sizeof mapped_name, "%s", path.c_str());
        std::signal(SIGBUS, on_bus_error);
    } else {
        close(fd);
    }
}

MappedFile::~MappedFile() {
    if (data_) munmap(const_cast<std::uint8_t*>(data_), size_);
}

void check_output(const fs::path& destination, bool force) {
    const std::string name = destination.string();
    if (destination == "-") {
        if (isatty(STDOUT_FILENO)) throw PackError("-: standard output is a terminal; name a file or redirect it");
        return;
    }
    struct stat info;
    if (lstat(destination.c_str(), &info) != 0) {
        if (errno == ENOENT) return;
        fail(name, std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) throw PackError(name + ": not a regular file");
    if (force) return;
    // Enough of the file for the reader to find an archive where a stub would look for it.
    constexpr std::uint64_t HEAD = std::uint64_t{16} << 20;
    bool ours = false;
    try {
        ours = holds_archive(read_regular(destination, HEAD));
    } catch (const PackError&) {
        ours = false;
    }
    if (!ours) throw PackError(name + ": exists and holds no archive; give --force to replace it");
}

std::string name_problem(const std::string& name) {
    if (name.empty()) return "empty name";
    if (name.size() > MAX_NAME_LENGTH)
        return in_quotes(name.substr(0, 60) + "...") + ": name of " + std::to_string(name.size()) +
               " bytes; names must be shorter than " + std::to_string(MAX_NAME_LENGTH + 1) + " bytes";
    if (name.front() == '/')
        return in_quotes(name) + ": absolute names are not stored (give -C DIR and a relative path)";
    if (name.find('\\') != std::string::npos)
        return in_quotes(name) + ": \"\\\" in a name would be read as a directory separator";
    if (name.find(':') != std::string::npos) return in_quotes(name) + ": \":\" in a name would be read as a drive";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = name.find('/', start);
        std::string component = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component == "..") return in_quotes(name) + ": \"..\" components are not stored";
        if (component.empty() || component == ".") return in_quotes(name) + ": empty or \".\" component";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

std::uint16_t attributes_of(fs::perms permissions) {
    constexpr fs::perms any_write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    return (permissions & any_write) == fs::perms::none ? ATTRIBUTE_READ_ONLY : ATTRIBUTE_ARCHIVE;
}

Collected collect(const std::vector<InputSpec>& inputs, bool keep_going, const fs::path& exclude) {
    Collected out;
    Walker walker(keep_going, exclude, out);
    for (const InputSpec& input : inputs) {
        walker.set_root(static_cast<std::uint32_t>(out.roots.size()));
        out.roots.push_back(input.root);
        if (!input.path.empty() && input.path.front() == '/')
            throw PackError(in_quotes(input.path) +
                            ": absolute names are not stored (give -C DIR and a relative path)");
        // The stored name is the path as given, with "." components and repeated or trailing
        // separators taken out.
        std::string name;
        for (const fs::path& part : fs::path(input.path)) {
            std::string component = part.string();
            if (component.empty() || component == ".") continue;
            if (component == "..") throw PackError(in_quotes(input.path) + ": \"..\" components are not stored");
            name += name.empty() ? component : "/" + component;
        }
        walker.add(input.root / (name.empty() ? fs::path(".") : fs::path(name)), name);
    }
    std::stable_sort(out.items.begin(), out.items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
    // The same path given twice is packed once; two different files under one name are refused.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.items.size(); ++i) {
        Item& item = out.items[i];
        if (kept > 0 && out.items[kept - 1].name == item.name) {
            const Item& first = out.items[kept - 1];
            std::error_code error;
            if (fs::equivalent(out.source(first), out.source(item), error)) continue;
            throw PackError(in_quotes(item.name) + " comes from both " + out.source(first).string() + " and " +
                            out.source(item).string());
        }
        if (kept != i) out.items[kept] = std::move(item);
        ++kept;
    }
    out.items.resize(kept);
    return out;
}

std::string builtin_comment(const std::string& command, const std::string& comment) {
    if (command.size() > MAX_BUILTIN_COMMAND)
        fail("built-in command line", std::to_string(command.size()) + " bytes; at most 80");
    bool target_seen = false;
    std::size_t start = 0;
    while (start < command.size()) {
        std::size_t end = command.find(' ', start);
        if (end == std::string::npos) end = command.size();
        std::string token = command.substr(start, end - start);
        start = end + 1;
        if (token.empty()) continue;
        if (token.find('}') != std::string::npos || token.find('\0') != std::string::npos)
            throw PackError("built-in command line: \"}\" would end it early");
        if (token[0] == '-') {
            if (token.size() < 2 || std::string("oOtTnN*").find(token[1]) == std::string::npos)
                throw PackError("built-in command line: unknown switch " + in_quotes(token) +
                                " (use -o, -t, -n or -*)");
            continue;
        }
        char last = token.back();
        if (last != '/' && last != '\\' && last != ':')
            throw PackError("built-in command line: " + in_quotes(token) +
                            " is no switch, and no target directory (which ends in \"/\", \"\\\" or \":\")");
        if (target_seen) throw PackError("built-in command line: more than one target directory");
        target_seen = true;
    }
    if (comment.empty()) return std::string(BUILTIN_COMMAND_PREFIX) + command;
    std::string padded = command;
    padded.resize(MAX_BUILTIN_COMMAND, ' ');
    return std::string(BUILTIN_COMMAND_PREFIX) + padded + "\n" + comment;
}

std::vector<std::uint8_t> stub_image(const std::vector<std::uint8_t>& program) {
    static constexpr char MARKER[] = "virurEVudOdODedI";
    if (std::search(program.begin(), program.end(), MARKER, MARKER + sizeof MARKER) == program.end())
        throw PackError("not a self-extractor stub (its marker is missing)");
    std::size_t end = 0;
    try {
        // Where the stub starts looking, or an error when it could find no archive at all.
        end = archive_search(program).from;
    } catch (const FormatError& e) {
        throw PackError(std::string("not a usable stub: ") + e.what());
    }
    if (end > program.size()) throw PackError("not a usable stub: the file is shorter than its own image");
    return std::vector<std::uint8_t>(program.begin(), program.begin() + static_cast<std::ptrdiff_t>(end));
}

PackStats pack(const Collected& collected, const fs::path& destination, const PackOptions& options,
               const Progress& progress) {
    if (options.comment.size() > MAX_COMMENT_LENGTH)
        fail("comment", std::to_string(options.comment.size()) + " bytes; comments must be shorter than " +
                            std::to_string(MAX_COMMENT_LENGTH + 1) + " bytes");
    if (options.comment.find('\0') != std::string::npos) fail("comment", "holds a zero byte");
    ArchiveWriter writer(options.comment, destination == "-" ? std::string() : destination.filename().string());
    // The main header counts the entries; it is written first with the count of the inputs and
    // written again, of the same size, when entries that could not be read were left out
    // (keep_going).
    writer.main_header().entry_count = static_cast<std::uint32_t>(collected.items.size());
    Bytes main_header;
    try {
        main_header = encode_header(writer.main_header());
    } catch (const std::length_error& e) {
        throw PackError(std::string("main header: ") + e.what());
    }

    PackStats stats;
    AtomicFile out(destination);
    out.write(options.stub);
    out.write(main_header);
    // The progress: the items written and their bytes, and the bytes compressed so far of those
    // not written yet (told by the compressor's threads, hence the lock).
    std::mutex progress_lock;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_in_flight = 0;
    std::size_t done = 0;
    // Entries are read in order and handed to the compressor's threads; each is written, in
    // order, once compressed. At most max(2 pieces a thread, one entry) of input is held, in at
    // most 64 entries a thread (so that many tiny files do not pile up in the queue).
    const bool compressing = options.method != METHOD_STORED;
    std::optional<ParallelCompressor> compressor;
    ParallelCompressor::PieceDone piece_done;
    if (progress)
        piece_done = [&](std::uint64_t input_bytes) {
            std::lock_guard lock(progress_lock);
            bytes_in_flight += input_bytes;
            progress(done, bytes_done + bytes_in_flight);
        };
    if (compressing) compressor.emplace(options.level, options.threads, piece_done);
    const unsigned threads = options.threads != 0 ? options.threads : default_threads();
    const std::uint64_t held_limit = std::uint64_t{2} * threads * PIECE_SIZE;
    const std::size_t held_entries = std::size_t{64} * threads;
    struct Pending {
        Header header;
        Bytes data;  // stored entries; compressed ones are in the compressor
        bool compressed = false;
        bool skipped = false;
        std::uint64_t size = 0;  // as listed, for the progress
    };
    std::deque<Pending> pending;
    auto write_oldest = [&] {
        Pending p = std::move(pending.front());
        pending.pop_front();
        if (!p.skipped) {
            Header& h = p.header;
            std::span<const std::uint8_t> payload = p.data;
            ParallelCompressor::Result result;
            if (p.compressed) {
                result = compressor->take();
                payload = result.data;
                // Data that does not get smaller is stored as it is.
                if (result.compressed.size() < result.data.size()) {
                    h.method = options.method;
                    payload = result.compressed;
                }
            }
            h.compressed_size = static_cast<std::uint32_t>(payload.size());
            Bytes header;
            try {
                header = encode_header(h);
            } catch (const std::length_error& e) {
                fail(in_quotes(h.name), e.what());
            }
            out.write(header);
            out.write(payload);
            stats.data_bytes += payload.size();
        }
        std::lock_guard lock(progress_lock);
        ++done;
        // The compressed entry's bytes were told as they went through the compressor.
        if (p.compressed) bytes_in_flight -= p.header.uncompressed_size;
        bytes_done += p.size;
        if (progress) progress(done, bytes_done + bytes_in_flight);
    };
    for (const Item& item : collected.items) {
        EntryOptions entry{.timestamp = item.timestamp,
                           .access_mode = item.access_mode,
                           .path_slash = options.path_slash,
                           .unix_metadata = options.unix_metadata ? std::optional(item.unix_metadata) : std::nullopt};
        Pending p;
        p.size = item.size;
        Header& h = p.header;
        h = entry_header(item.name, item.directory, entry);
        h.entry_index = static_cast<std::uint32_t>(stats.files + stats.directories);
        if (item.directory) {
            ++stats.directories;
        } else {
            Bytes data;
            std::string error;
            if (!read_item(collected.source(item), item, data, error)) {
                if (!options.keep_going) throw PackError(error);
                stats.skipped.push_back(error);
                p.skipped = true;
            } else {
                h.uncompressed_size = static_cast<std::uint32_t>(data.size());
                h.file_crc = crc32(data);
                h.method = METHOD_STORED;
                ++stats.files;
                stats.input_bytes += data.size();
                if (compressing && !data.empty()) {
                    while (!pending.empty() && compressor->pending_entries() != 0 &&
                           (compressor->pending_bytes() + data.size() > held_limit ||
                            compressor->pending_entries() >= held_entries))
                        write_oldest();
                    compressor->submit(std::move(data));
                    p.compressed = true;
                } else {
                    p.data = std::move(data);
                }
            }
        }
        pending.push_back(std::move(p));
        // Entries that need no compressing go out as soon as those before them are out.
        while (!pending.empty() && (!compressing || compressor->pending_entries() == 0)) write_oldest();
    }
    while (!pending.empty()) write_oldest();
    out.write(end_of_archive());
    if (stats.files + stats.directories != collected.items.size()) {
        writer.main_header().entry_count = static_cast<std::uint32_t>(stats.files + stats.directories);
        out.rewrite(options.stub.size(), encode_header(writer.main_header()));
    }
    stats.output_bytes = out.written();
    out.commit(!options.stub.empty());
    return stats;
}

}  // namespace vez::pack
