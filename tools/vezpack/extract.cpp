/*
 * Extracts every entry of a read archive below a target directory, the way the stub would. run()
 * takes the entries in order, and extract() refuses unsafe names, finds or makes the parent
 * directories without following links, and decides whether a name already there is skipped,
 * refused or replaced. write_file() puts the decoded data into a randomly named file beside its
 * name, sets its time and mode, and renames it into place. A handler for the ending signals
 * removes that half-written file. Per-entry problems are reported and counted, while a file that
 * cannot be written ends the run with PackError.
 */
#include "extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "errors.h"

namespace vez::pack {

namespace fs = std::filesystem;

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The path components of a stored name, without empty and "." ones.
std::vector<std::string> components_of(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Going one past the last character treats the end as a separator, so the last component is
    // taken too: "a//./b" gives a and b.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !is_separator(name[i])) continue;
        std::string part = name.substr(start, i - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = i + 1;
    }
    return parts;
}

// Owns one file descriptor and closes it on reset or destruction; a move hands it on and leaves -1
// behind, and release() gives it up unclosed.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The temporary file being written, removed when a signal ends the run.
volatile std::sig_atomic_t temporary_active = 0;
// The signal handler reads only these globals; write_file formats each temporary name into
// temporary_name and sets the directory before raising the flag.
int temporary_directory = -1;
char temporary_name[32];

// After removing the file, the default action is restored and the signal raised again, so the
// process still ends by that signal.
extern "C" void remove_partial_file_and_die(int signal_number) {
    if (temporary_active) unlinkat(temporary_directory, temporary_name, 0);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// The umask can only be read by setting it, so it is put straight back.
mode_t process_umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The DOS date and time as a local time, as the stub sets it; -1 when there is none.
time_t local_time_of(std::uint32_t timestamp) {
    struct tm local {};
    // Time: seconds / 2 in bits 0-4, minutes in 5-10, hours in 11-15, so 0x6C2F gives 13:33:30.
    // Date: day in 0-4, month in 5-8, years since 1980 from bit 9; tm counts years from 1900 and
    // months from 0.
    unsigned time = timestamp & 0xFFFF;
    unsigned date = timestamp >> 16;
    local.tm_sec = static_cast<int>((time & 0x1F) * 2);
    local.tm_min = static_cast<int>((time >> 5) & 0x3F);
    local.tm_hour = static_cast<int>(time >> 11);
    local.tm_mday = static_cast<int>(date & 0x1F);
    local.tm_mon = static_cast<int>((date >> 5) & 0x0F) - 1;
    local.tm_year = static_cast<int>(date >> 9) + 80;
    local.tm_isdst = -1;
    return mktime(&local);
}

class Extractor {
public:
    Extractor(const ArchiveReader& reader, const std::string& archive_name, const fs::path& target,
              const ExtractOptions& options, const ExtractEvents& events)
        : reader_(reader),
          archive_name_(archive_name),
          options_(options),
          events_(events),
          mask_(process_umask()),
          target_text_(target.string()) {
        std::error_code error;
        // Any failure to make the target ends the run before an entry is read.
        if (!fs::is_directory(target, error)) {
            fs::create_directories(target, error);
            if (error) fail(target_text_, "cannot make the directory: " + error.message());
        }
        // Every later path is opened relative to this descriptor.
        target_ = Descriptor(open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (target_.get() < 0) fail_system(target_text_, "cannot open the directory", errno);
        std::random_device seed;
        random_.seed(seed());
        // From here on these signals remove a half-written file before the process ends.
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(s, remove_partial_file_and_die);
    }

    ExtractStats run() {
        // before adds up every earlier entry's size, whether written, skipped or failed, so
        // progress ends at the archive's total.
        std::uint64_t before = 0;
        for (const Entry& entry : reader_.entries()) {
            extract(entry, before);
            before += entry.header.uncompressed_size;
            if (events_.progress) events_.progress(before);
        }
        return stats_;
    }

private:
    std::string shown(const std::vector<std::string>& parts) const {
        // With target "out" and parts a, b the message shows "out/a/b"; a target of "." is left
        // out.
        std::string path = target_text_ == "." ? "" : target_text_;
        if (!path.empty() && path.back() != '/') path += '/';
        for (std::size_t i = 0; i < parts.size(); ++i) path += (i ? "/" : "") + parts[i];
        return path;
    }

    void failed(const std::string& name, const std::string& reason) {
        report(problem(name, reason));
        ++stats_.errors;
    }

    void done(const std::string& path) {
        if (events_.written) events_.written(path);
    }

    // The directory that holds the first count parts, each made when missing and none a link;
    // -1 and reason when there is no such directory.
    int directory_of(const std::vector<std::string>& parts, std::size_t count, std::string& reason) {
        if (count == 0) return target_.get();
        std::string key;
        for (std::size_t i = 0; i < count; ++i) key += parts[i] + "/";
        // Each part ends with "/", so a + bc and ab + c give different keys; a repeated parent
        // reuses its open descriptor.
        if (key == cached_key_ && cached_.get() >= 0) return cached_.get();
        cached_.reset();
        cached_key_.clear();
        Descriptor dir;
        int at = target_.get();
        for (std::size_t i = 0; i < count; ++i) {
            const char* name = parts[i].c_str();
            // O_NOFOLLOW with O_DIRECTORY refuses a link as well as a file.
            int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // A missing part is made and opened again. EEXIST is let through because another
            // process may have made it in between, and the second open still refuses a link.
            if (fd < 0 && errno == ENOENT) {
                if (mkdirat(at, name, 0777) != 0 && errno != EEXIST) {
                    reason = system_reason("cannot make the directory " + parts[i], errno);
                    return -1;
                }
                fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) {
                reason = errno == ENOTDIR || errno == ELOOP
                             ? "a file or link named " + parts[i] + " stands where a directory should be"
                             : system_reason("cannot open the directory " + parts[i], errno);
                return -1;
            }
            // Assigning closes the previous level's descriptor; only the deepest stays open, as
            // the cache.
            dir = Descriptor(fd);
            at = fd;
        }
        cached_ = std::move(dir);
        cached_key_ = key;
        return cached_.get();
    }

    void extract(const Entry& entry, std::uint64_t before) {
        const Header& h = entry.header;
        if (is_unsafe_name(h.name)) {
            failed(h.name, "unsafe name (absolute, with a drive or \":\", or a \"..\" component), not extracted");
            return;
        }
        const std::vector<std::string> parts = components_of(h.name);
        const std::string path = shown(parts);
        // A name of separators and "." only names the target: fine for a directory, refused for a
        // file.
        if (parts.empty()) {
            if (entry.is_directory()) {
                ++stats_.directories;  // the target itself
                done(path);
            } else {
                failed(h.name, "no file name, not extracted");
            }
            return;
        }
        std::string reason;
        int parent = directory_of(parts, parts.size() - 1, reason);
        if (parent < 0) return failed(path, reason + ", not extracted");
        const char* last = parts.back().c_str();
        struct stat info;
        // AT_SYMLINK_NOFOLLOW looks at a link itself, so a link to a directory counts as an
        // existing non-directory.
        bool exists = fstatat(parent, last, &info, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && S_ISDIR(info.st_mode)) {
            if (!entry.is_directory()) return failed(path, "a directory of that name is there, not extracted");
            ++stats_.directories;
            return done(path);
        }
        // A name already there of any kind, link included, is skipped without overwrite. This
        // comes before the directory case, so a file there also skips a directory entry.
        if (exists && !options_.overwrite) {
            report(problem(path, "exists, skipped (-o replaces it)"));
            ++stats_.skipped;
            return;
        }
        if (entry.is_directory()) {
            if (exists) return failed(path, "a file of that name stands where the directory should be");
            if (mkdirat(parent, last, 0777) != 0)
                return failed(path, system_reason("cannot make the directory", errno));
            cached_.reset();
            cached_key_.clear();
            ++stats_.directories;
            return done(path);
        }
        // A link is not probed: the rename replaces the link itself and never writes through it.
        if (exists && !S_ISLNK(info.st_mode)) {
            // What the stub would not replace either: anything but a regular file, a read-only
            // file (even for root), a file it may not write.
            if (!S_ISREG(info.st_mode)) return failed(path, "not a regular file, not replaced");
            if ((info.st_mode & 0222) == 0) return failed(path, "read-only file, not replaced");
            // A trial open for writing, closed at once, checks the permission the stub would need;
            // the data still arrives only by rename.
            int fd = openat(parent, last, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return failed(path, system_reason("cannot replace it", errno));
            close(fd);
        }
        Bytes data;
        try {
            // The whole entry is decoded and checked in memory before any file is made, so a
            // corrupt entry leaves nothing on disk.
            data = reader_.extract(entry, [&](std::size_t decoded) {
                if (events_.progress) events_.progress(before + decoded);
            });
        } catch (const FormatError& e) {
            // A FormatError fails only this entry, under the archive's name; the next entry is
            // still tried.
            return failed(archive_name_, std::string(e.what()) + ", not extracted");
        }
        if (!write_file(parent, last, path, h, data, exists)) return;
        ++stats_.files;
        stats_.bytes += data.size();
        done(path);
    }

    // A new file of the data beside name, given the entry's time and permission bits and then
    // the name. False when the entry failed or its name was taken meanwhile (then skipped as an
    // existing file); a file that cannot be written ends the run (PackError).
    bool write_file(int parent, const char* name, const std::string& path, const Header& h, const Bytes& data,
                    bool replace) {
        int fd = -1;
        // Up to 100 random names are tried: EEXIST draws another, and any other error stops at
        // once.
        for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
            std::snprintf(temporary_name, sizeof temporary_name, ".vez%08x.tmp", static_cast<unsigned>(random_()));
            fd = openat(parent, temporary_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0) {
            // A directory that takes no new file fails this entry, as the stub's "Can't open file".
            failed(path, system_reason("cannot create a file beside it", errno) + ", not extracted");
            return false;
        }
        temporary_directory = parent;
        temporary_active = 1;
        Descriptor file(fd);
        // The flag is dropped only after the unlink, so a signal in between still finds the name.
        auto abandon = [&](const char* what, int error) {
            file.reset();
            unlinkat(parent, temporary_name, 0);
            temporary_active = 0;
            fail_system(path, what, error);
        };
        for (std::size_t at = 0; at < data.size();) {
            ssize_t n = ::write(fd, data.data() + at, data.size() - at);
            // An interrupted write is retried; a write of 0 bytes is taken as ENOSPC so the loop
            // cannot spin.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) abandon("cannot write (nothing was left of it)", n < 0 ? errno : ENOSPC);
            at += static_cast<std::size_t>(n);
        }
        // Time and mode go on through the descriptor before the rename, so the named file never
        // shows other values.
        restore_metadata(fd, h);
        // close can report a deferred write error, so its failure counts as a failed write.
        if (close(file.release()) != 0) abandon("cannot write (nothing was left of it)", errno);
        return rename_into_place(parent, name, path, replace);
    }

    bool rename_into_place(int parent, const char* name, const std::string& path, bool replace) {
        // Without overwrite, a name taken since fstatat makes the no-replace rename fail with
        // EEXIST instead of replacing it.
        int result = replace ? renameat(parent, temporary_name, parent, name)
                             : renameat2(parent, temporary_name, parent, name, RENAME_NOREPLACE);
        // A file system without the no-replace form: a hard link cannot replace either.
        if (result != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
            // linkat also fails with EEXIST on a taken name; on success the temporary name is
            // removed.
            result = linkat(parent, temporary_name, parent, name, 0);
            if (result == 0) unlinkat(parent, temporary_name, 0);
        }
        int error = errno;
        if (result != 0) unlinkat(parent, temporary_name, 0);
        temporary_active = 0;
        if (result == 0) return true;
        if (error == EEXIST) {
            report(problem(path, "exists, skipped (-o replaces it)"));
            ++stats_.skipped;
            return false;
        }
        fail_system(path, "cannot give the file its name", error);
    }

    // As the stub sets them: with a good Unix record, its time exactly and its permission bits
    // (less the umask, set-user-ID, set-group-ID and sticky; read-only takes every write bit);
    // without one, the DOS time as a local time and the read-only bit.
    void restore_metadata(int fd, const Header& h) {
        const bool read_only = (h.access_mode & ATTRIBUTE_READ_ONLY) != 0;
        struct timespec times[2];
        // UTIME_OMIT keeps the access time; only the modification time is set.
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        if (h.unix_metadata) {
            times[1].tv_sec = static_cast<time_t>(h.unix_metadata->seconds);
            times[1].tv_nsec = static_cast<long>(h.unix_metadata->nanoseconds);
            futimens(fd, times);
            // Keeping 0777 drops set-user-ID, set-group-ID and sticky: 04755 read-only with umask
            // 022 gives 0555.
            mode_t mode = h.unix_metadata->mode & 0777;
            if (read_only) mode &= ~static_cast<mode_t>(0222);
            fchmod(fd, mode & ~mask_);
            return;
        }
        times[1].tv_sec = local_time_of(h.timestamp);
        times[1].tv_nsec = 0;
        // A timestamp mktime cannot convert leaves the file's time as written.
        if (times[1].tv_sec != static_cast<time_t>(-1)) futimens(fd, times);
        mode_t mode = 0666 & ~mask_;
        // Read-only drops every write bit; otherwise the owner's write bit is set even against the
        // umask, so umask 0222 gives 0644.
        mode = read_only ? mode & ~static_cast<mode_t>(0222) : mode | S_IWUSR;
        fchmod(fd, mode);
    }

    const ArchiveReader& reader_;
    const std::string& archive_name_;
    const ExtractOptions& options_;
    const ExtractEvents& events_;
    const mode_t mask_;
    std::string target_text_;
    Descriptor target_;
    Descriptor cached_;  // the directory last found below the target, named by cached_key_
    std::string cached_key_;
    std::minstd_rand random_;
    ExtractStats stats_;
};

}  // namespace

// Refuses a leading separator, any ":" (which covers a drive) and any component that is exactly
// ".."; "..a" and "a.." pass.
bool is_unsafe_name(const std::string& name) {
    if (!name.empty() && is_separator(name[0])) return true;
    if (name.find(':') != std::string::npos) return true;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !is_separator(name[i])) continue;
        if (i - start == 2 && name[start] == '.' && name[start + 1] == '.') return true;
        start = i + 1;
    }
    return false;
}

// Errors outrank skips, and skips give a warning unless skips_not_counted is set.
int extract_status(const ExtractStats& stats, const ExtractOptions& options) {
    if (stats.errors != 0) return STATUS_ERROR;
    if (stats.skipped != 0 && !options.skips_not_counted) return STATUS_WARNING;
    return STATUS_OK;
}

ExtractStats extract_archive(const ArchiveReader& reader, const std::string& archive_name, const fs::path& target,
                             const ExtractOptions& options, const ExtractEvents& events) {
    Extractor extractor(reader, archive_name, target, options, events);
    return extractor.run();
}

}  // namespace vez::pack
