// vezpack: makes VEZ archives and self-extracting files, lists and tests them.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "packer.h"
#include "reader.h"

namespace fs = std::filesystem;
using namespace vez::pack;

namespace {

constexpr int STATUS_OK = 0;
constexpr int STATUS_WARNING = 1;  // some inputs were left out (--keep-going)
constexpr int STATUS_ERROR = 2;

const char USAGE[] =
    "usage: vezpack COMMAND [options] ARCHIVE [PATH...]\n"
    "\n"
    "commands:\n"
    "  sfx, s      make a self-extracting file of the PATHs (stub + archive, executable)\n"
    "  create, c   make a plain archive of the PATHs\n"
    "  list, l     list the entries of an archive or self-extracting file\n"
    "  test, t     decode and verify every entry\n"
    "\n"
    "PATHs are files and directories (packed with everything in them) relative to the root,\n"
    "stored under the names given; \".\" packs everything in the root. Entries are sorted by\n"
    "name, so the same inputs always give the same bytes.\n"
    "\n"
    "options for sfx and create:\n"
    "  -C DIR             root for the PATHs that follow (default: the current directory)\n"
    "  -0                 store without compression; -1 .. -9 compression level (default -6)\n"
    "  -l, --level N      the same as -N\n"
    "  -j, --jobs N       compress on N threads (default: one per processor); the archive\n"
    "                     is the same for every N\n"
    "  -m, --method M     stored or compressed\n"
    "  -z, --comment TEXT archive comment, shown when the self-extracting file runs\n"
    "  --comment-file F   archive comment from a file\n"
    "  -x, --run SWITCHES built-in command line taken when the file is run without\n"
    "                     arguments: switches -o -t -n and a target directory ending in /\n"
    "  --slash            store \"/\" between directories (default \"\\\")\n"
    "  --no-unix          leave out the Unix record of each entry (permission bits and the\n"
    "                     exact modification time in UTC; 23 bytes an entry): extraction\n"
    "                     then gives DOS attributes and local times of 2-second steps\n"
    "  --stub FILE        the stub to put in front (default: vezsfx beside vezpack)\n"
    "  -k, --keep-going   report unreadable files and leave them out (exit status 1)\n"
    "  -q, --quiet        print nothing but errors\n"
    "  -v, --verbose      print each entry as it is packed\n"
    "\n"
    "exit status: 0 success, 1 files were left out, 2 error (no archive is written).\n";

struct CommandLine {
    std::string command;
    std::string archive;
    std::vector<InputSpec> inputs;
    PackOptions pack;
    std::optional<std::string> comment_text;
    std::optional<std::string> comment_file;
    std::optional<std::string> builtin;
    std::optional<std::string> stub;
    bool quiet = false;
    bool verbose = false;
};

[[noreturn]] void usage_error(const std::string& message) {
    std::cerr << "vezpack: " << message << "\n"
              << "Try 'vezpack --help'.\n";
    std::exit(STATUS_ERROR);
}

int parse_level(const std::string& text) {
    if (text.size() != 1 || text[0] < '0' || text[0] > '9') usage_error("level must be 0 to 9: " + text);
    return text[0] - '0';
}

unsigned parse_jobs(const std::string& text) {
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) < 1 || std::stoi(text) > 256)
        usage_error("jobs must be 1 to 256: " + text);
    return static_cast<unsigned>(std::stoi(text));
}

CommandLine parse(int argc, char** argv) {
    CommandLine cl;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) usage_error("no command");
    if (args[0] == "-h" || args[0] == "--help") {
        std::cout << USAGE;
        std::exit(STATUS_OK);
    }
    const std::string& c = args[0];
    if (c == "sfx" || c == "s")
        cl.command = "sfx";
    else if (c == "create" || c == "c")
        cl.command = "create";
    else if (c == "list" || c == "l")
        cl.command = "list";
    else if (c == "test" || c == "t")
        cl.command = "test";
    else
        usage_error("unknown command: " + c);

    fs::path root = ".";
    bool options_done = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string arg = args[i];
        auto value = [&](const std::string& name) -> std::string {
            if (std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos)
                return arg.substr(eq + 1);
            if (i + 1 >= args.size()) usage_error(name + " needs a value");
            return args[++i];
        };
        auto is = [&](const char* s, const char* l) {
            return arg == s || (l && (arg == l || arg.rfind(std::string(l) + "=", 0) == 0));
        };
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            if (cl.archive.empty())
                cl.archive = arg;
            else
                cl.inputs.push_back({root, arg});
        } else if (arg == "--") {
            options_done = true;
        } else if (arg.size() == 2 && arg[1] >= '0' && arg[1] <= '9') {
            cl.pack.level = arg[1] - '0';
            cl.pack.method = cl.pack.level == 0 ? METHOD_STORED : METHOD_COMPRESSED;
        } else if (is("-l", "--level")) {
            cl.pack.level = parse_level(value("--level"));
            cl.pack.method = cl.pack.level == 0 ? METHOD_STORED : METHOD_COMPRESSED;
        } else if (is("-j", "--jobs")) {
            cl.pack.threads = parse_jobs(value("--jobs"));
        } else if (arg.size() > 2 && arg.rfind("-j", 0) == 0 && std::isdigit(static_cast<unsigned char>(arg[2]))) {
            cl.pack.threads = parse_jobs(arg.substr(2));
        } else if (is("-m", "--method")) {
            std::string m = value("--method");
            if (m == "stored")
                cl.pack.method = METHOD_STORED;
            else if (m == "compressed") {
                cl.pack.method = METHOD_COMPRESSED;
                if (cl.pack.level == 0) cl.pack.level = 6;
            } else
                usage_error("method must be stored or compressed: " + m);
        } else if (is("-C", "--directory")) {
            root = value("-C");
        } else if (is("-z", "--comment")) {
            cl.comment_text = value("--comment");
        } else if (is("--comment-file", "--comment-file")) {
            cl.comment_file = value("--comment-file");
        } else if (is("-x", "--run")) {
            cl.builtin = value("--run");
        } else if (is("--stub", "--stub")) {
            cl.stub = value("--stub");
        } else if (is("--no-unix", nullptr)) {
            cl.pack.unix_metadata = false;
        } else if (is("--slash", nullptr)) {
            cl.pack.path_slash = true;
        } else if (is("-k", "--keep-going")) {
            cl.pack.keep_going = true;
        } else if (is("-q", "--quiet")) {
            cl.quiet = true;
        } else if (is("-v", "--verbose")) {
            cl.verbose = true;
        } else if (is("-h", "--help")) {
            std::cout << USAGE;
            std::exit(STATUS_OK);
        } else {
            usage_error("unknown option: " + arg);
        }
    }
    if (cl.archive.empty()) usage_error("no archive named");
    bool packing = cl.command == "sfx" || cl.command == "create";
    if (packing && cl.inputs.empty()) usage_error("nothing to pack: name files or directories (\".\" for all)");
    if (!packing && !cl.inputs.empty()) usage_error(cl.command + " takes only the archive");
    if (cl.comment_text && cl.comment_file) usage_error("give --comment or --comment-file, not both");
    if (cl.stub && cl.command != "sfx") usage_error("--stub belongs to the sfx command");
    return cl;
}

fs::path default_stub(const char* argv0) {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) self = argv0;
    fs::path beside = self.parent_path() / "vezsfx";
    if (fs::exists(beside)) return beside;
#ifdef VEZ_DEFAULT_STUB
    return VEZ_DEFAULT_STUB;
#else
    return beside;
#endif
}

// Progress on a terminal: one line rewritten in place, at most ten times a second.
class ProgressLine {
public:
    ProgressLine(bool enabled, std::size_t items, std::uint64_t bytes)
        : enabled_(enabled), items_(items), bytes_(bytes) {}
    ~ProgressLine() { clear(); }

    void update(std::size_t done, std::uint64_t bytes_done) {
        if (!enabled_) return;
        auto now = std::chrono::steady_clock::now();
        if (done != items_ && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        int percent = bytes_ == 0 ? 100 : static_cast<int>(bytes_done * 100 / bytes_);
        std::fprintf(stderr, "\r%3d%%  %zu/%zu entries  %.1f of %.1f MB ", percent, done, items_, bytes_done / 1e6,
                     bytes_ / 1e6);
        std::fflush(stderr);
        shown_ = true;
    }

    void clear() {
        if (shown_) std::fputs("\r\033[K", stderr);
        shown_ = false;
    }

private:
    bool enabled_;
    std::size_t items_;
    std::uint64_t bytes_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

std::string text_of_file(const std::string& path) {
    try {
        Bytes bytes = read_file(path);
        return std::string(bytes.begin(), bytes.end());
    } catch (const std::exception&) {
        throw PackError(path + ": cannot read the comment file");
    }
}

int run_pack(const CommandLine& cl, const char* argv0) {
    PackOptions options = cl.pack;
    std::string comment = cl.comment_text ? *cl.comment_text : cl.comment_file ? text_of_file(*cl.comment_file) : "";
    // The extractor prints the comment as it is: end it with a line end so its own lines
    // start on a line of their own.
    if (!comment.empty() && comment.back() != '\n') comment += '\n';
    options.comment = cl.builtin ? builtin_comment(*cl.builtin, comment) : comment;
    if (cl.command == "sfx") {
        fs::path stub_path = cl.stub ? fs::path(*cl.stub) : default_stub(argv0);
        Bytes program;
        try {
            program = read_file(stub_path.string());
        } catch (const std::exception&) {
            throw PackError(stub_path.string() + ": cannot read the stub (give one with --stub)");
        }
        options.stub = stub_image(program);
    }
    Collected collected = collect(cl.inputs, cl.pack.keep_going, cl.archive);
    for (const std::string& message : collected.skipped) std::cerr << "vezpack: warning: " << message << "\n";
    std::uint64_t total = 0;
    for (const Item& item : collected.items) total += item.size;

    ProgressLine line(!cl.quiet && !cl.verbose && isatty(2), collected.items.size(), total);
    Progress progress = [&](std::size_t done, std::uint64_t bytes) {
        if (cl.verbose) std::cout << "  " << collected.items[done - 1].name << "\n";
        line.update(done, bytes);
    };
    PackStats stats;
    try {
        stats = pack(collected, cl.archive, options, progress);
    } catch (...) {
        line.clear();
        throw;
    }
    line.clear();
    for (const std::string& message : stats.skipped) std::cerr << "vezpack: warning: " << message << " (left out)\n";
    if (!cl.quiet) {
        double ratio = stats.input_bytes == 0 ? 0 : 100.0 * static_cast<double>(stats.output_bytes) / stats.input_bytes;
        std::printf("%s: %zu files, %zu directories, %llu bytes -> %llu bytes (%.1f%%)\n", cl.archive.c_str(),
                    stats.files, stats.directories, static_cast<unsigned long long>(stats.input_bytes),
                    static_cast<unsigned long long>(stats.output_bytes), ratio);
    }
    bool left_out = !stats.skipped.empty() || !collected.skipped.empty();
    if (left_out && !cl.quiet)
        std::cerr << "vezpack: " << stats.skipped.size() + collected.skipped.size() << " input(s) left out\n";
    return left_out ? STATUS_WARNING : STATUS_OK;
}

std::string date_text(std::uint32_t timestamp) {
    char text[32];
    unsigned date = timestamp >> 16;
    unsigned time = timestamp & 0xFFFF;
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (date >> 9), (date >> 5) & 15, date & 31,
                  time >> 11, (time >> 5) & 63, (time & 31) * 2);
    return text;
}

std::string attribute_text(std::uint16_t mode) {
    std::string text = "----";
    if (mode & ATTRIBUTE_DIRECTORY) text[0] = 'd';
    if (mode & ATTRIBUTE_ARCHIVE) text[1] = 'a';
    if (mode & ATTRIBUTE_READ_ONLY) text[2] = 'r';
    if (mode & (ATTRIBUTE_HIDDEN | ATTRIBUTE_SYSTEM)) text[3] = 'h';
    return text;
}

// Permission bits as ls shows them, with set-user-ID, set-group-ID and sticky; "-" when the
// entry has no Unix record.
std::string mode_text(const std::optional<UnixMetadata>& metadata) {
    if (!metadata) return "-";
    unsigned mode = metadata->mode;
    std::string text = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
        if ((mode & (0400u >> i)) == 0) text[static_cast<std::size_t>(i)] = '-';
    auto special = [&](unsigned bit, std::size_t at, char set) {
        if (mode & bit) text[at] = text[at] == 'x' ? set : static_cast<char>(std::toupper(set));
    };
    special(04000, 2, 's');
    special(02000, 5, 's');
    special(01000, 8, 't');
    return text;
}

// The comment as the extractor shows it, with any built-in command line named apart.
void print_comment(const std::string& comment) {
    std::string text = comment;
    if (text.starts_with(BUILTIN_COMMAND_PREFIX)) {
        const std::size_t start = BUILTIN_COMMAND_PREFIX.size();
        std::size_t stop = start;
        while (stop < text.size() && stop < start + MAX_BUILTIN_COMMAND && text[stop] != '}') ++stop;
        std::string command = text.substr(start, stop - start);
        while (!command.empty() && command.back() == ' ') command.pop_back();
        std::cout << "Built-in command line: " << command << "\n";
        if (stop < text.size() && text[stop] == '\n') ++stop;
        text = text.substr(stop);
    }
    if (!text.empty()) std::cout << "Comment:\n" << text << (text.back() == '\n' ? "" : "\n");
}

int run_list(const CommandLine& cl) {
    Bytes file = read_file(cl.archive);
    ArchiveReader reader(file);
    std::cout << "Archive: " << cl.archive << (reader.archive_offset() ? " (self-extracting)" : "") << "\n";
    print_comment(reader.main_header().comment);
    std::printf("%10s  %-6s %10s %5s  %-19s  %-8s  %-4s  %-9s  %s\n", "Length", "Method", "Size", "Ratio",
                "Date       Time", "CRC-32", "Attr", "Mode", "Name");
    std::printf("----------  ------ ---------- -----  -------------------  --------  ----  ---------  ----\n");
    std::uint64_t length = 0, size = 0;
    for (const Entry& entry : reader.entries()) {
        const Header& h = entry.header;
        int ratio =
            h.uncompressed_size == 0 ? 0 : static_cast<int>(100 - 100.0 * h.compressed_size / h.uncompressed_size);
        std::printf("%10u  %-6s %10u %4d%%  %s  %08x  %s  %-9s  %s\n", h.uncompressed_size,
                    entry.is_directory()        ? "dir"
                    : h.method == METHOD_STORED ? "stored"
                                                : "comp",
                    h.compressed_size, ratio, date_text(h.timestamp).c_str(), h.file_crc,
                    attribute_text(h.access_mode).c_str(), mode_text(h.unix_metadata).c_str(), h.name.c_str());
        length += h.uncompressed_size;
        size += h.compressed_size;
    }
    int ratio =
        length == 0 ? 0 : static_cast<int>(100 - 100.0 * static_cast<double>(size) / static_cast<double>(length));
    std::printf("----------         ---------- -----                                                    ----\n");
    std::printf("%10llu         %10llu %4d%%                                                    %zu entries\n",
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(size), ratio,
                reader.entries().size());
    return STATUS_OK;
}

int run_test(const CommandLine& cl) {
    Bytes file = read_file(cl.archive);
    ArchiveReader reader(file);
    std::size_t failed = 0;
    for (const Entry& entry : reader.entries()) {
        try {
            reader.extract(entry);
            if (!cl.quiet) std::cout << "OK     " << entry.header.name << "\n";
        } catch (const FormatError& e) {
            ++failed;
            std::cout << "FAILED " << entry.header.name << ": " << e.what() << "\n";
        }
    }
    if (failed != 0) {
        std::cout << failed << " of " << reader.entries().size() << " entries failed verification\n";
        return STATUS_ERROR;
    }
    if (!cl.quiet) std::cout << "No errors in " << reader.entries().size() << " entries of " << cl.archive << "\n";
    return STATUS_OK;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine cl = parse(argc, argv);
    try {
        if (cl.command == "list") return run_list(cl);
        if (cl.command == "test") return run_test(cl);
        return run_pack(cl, argv[0]);
    } catch (const PackError& e) {
        std::cerr << "vezpack: " << e.what() << "\n";
    } catch (const FormatError& e) {
        std::cerr << "vezpack: " << cl.archive << ": " << e.what() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "vezpack: " << e.what() << "\n";
    }
    return STATUS_ERROR;
}
