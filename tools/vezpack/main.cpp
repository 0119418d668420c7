// vezpack: makes VEZ archives and self-extracting files, lists, tests and extracts them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "errors.h"
#include "extract.h"
#include "packer.h"
#include "progress.h"
#include "ratio.h"
#include "reader.h"

#ifndef VEZPACK_VERSION
// Fallback for builds that define no version; --version then prints "vezpack unknown".
#define VEZPACK_VERSION "unknown"
#endif

namespace fs = std::filesystem;
using namespace vez::pack;

namespace {

// Printed on standard output by -h or --help, with exit status 0, whether given first or anywhere
// among the options.
const char USAGE[] =
    "usage: vezpack COMMAND [options] ARCHIVE [PATH...]\n"
    "       vezpack extract [options] ARCHIVE [DIR]\n"
    "\n"
    "commands:\n"
    "  sfx, s      make a self-extracting file of the PATHs (stub + archive, executable)\n"
    "  create, c   make a plain archive of the PATHs\n"
    "  list, l     list the entries of an archive or self-extracting file\n"
    "  test, t     decode and verify every entry\n"
    "  extract, x  write the entries below DIR (default: the current directory), as the\n"
    "              self-extracting file does\n"
    "\n"
    "ARCHIVE \"-\" writes the archive to standard output. An existing ARCHIVE is replaced only\n"
    "when it is a regular file holding an archive (or with --force), never when it is a device,\n"
    "a FIFO, a directory or a symbolic link.\n"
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
    "  -z, --comment TEXT archive comment, shown when the self-extracting file runs; one that\n"
    "                     begins with \"))\" is refused (give the built-in command line with -x)\n"
    "  --comment-file F   archive comment from a regular file (at most 2047 bytes)\n"
    "  -x, --run SWITCHES built-in command line taken when the file is run without\n"
    "                     arguments: switches -o -t -n and a target directory ending in /\n"
    "  --slash            store \"/\" between directories (default \"\\\")\n"
    "  --no-unix          leave out the Unix record of each entry (permission bits and the\n"
    "                     exact modification time in UTC; 23 bytes an entry): extraction\n"
    "                     then gives DOS attributes and local times of 2-second steps\n"
    "  --stub FILE        the stub to put in front (default: vezsfx beside vezpack, else the\n"
    "                     one installed with it in ../libexec/vez, else the one it was built with)\n"
    "  -k, --keep-going   report inputs that cannot be stored (unreadable, changed while\n"
    "                     read, names that cannot be stored) and leave them out (exit status 1)\n"
    "  -f, --force        replace an existing file that holds no archive\n"
    "\n"
    "options for extract:\n"
    "  -o, --overwrite    replace existing files (never read-only ones)\n"
    "  -n, --skips-not-counted  files skipped because they exist do not make the exit status 1\n"
    "\n"
    "options for every command:\n"
    "  -q, --quiet        print nothing but errors and warnings\n"
    "  -v, --verbose      print each entry as it is packed or extracted\n"
    "  --version          print the version\n"
    "\n"
    "On a terminal a progress line (bytes done, rate, time left) is shown on standard error\n"
    "while sfx, create, test and extract run; -q leaves it out.\n"
    "Ratios are the space saved: 100% less the entries' stored data as a share of their size.\n"
    "\n"
    "exit status: 0 success; 1 warnings: inputs were left out (-k), or existing files were\n"
    "skipped by extract (unless -n); 2 error (sfx and create then write no archive).\n";

// Everything parse gathers. Options may come in any order, so the checks that tie options to
// commands run only after the whole line is read.
struct CommandLine {
    std::string command;
    std::string archive;
    // Each input keeps the -C root in force when it was read, so a later -C changes only the PATHs
    // after it.
    std::vector<InputSpec> inputs;
    PackOptions pack;
    std::optional<std::string> comment_text;
    std::optional<std::string> comment_file;
    std::optional<std::string> builtin;
    std::optional<std::string> stub;
    ExtractOptions extract;
    // ExtractOptions alone cannot show whether -o or -n was given when both are false, so this
    // flag lets parse refuse them for other commands.
    bool extract_options = false;  // -o or -n given
    bool quiet = false;
    bool verbose = false;
    bool force = false;
};

// Never returns: the process exits with STATUS_ERROR, so code after a failed check runs only with
// valid values.
[[noreturn]] void usage_error(const std::string& message) {
    report(message);
    std::cerr << "Try 'vezpack --help'.\n";
    std::exit(STATUS_ERROR);
}

// Exactly one digit: "10", "" and "-1" are refused.
int parse_level(const std::string& text) {
    if (text.size() != 1 || text[0] < '0' || text[0] > '9') usage_error(problem(text, "a level is 0 to 9"));
    return text[0] - '0';
}

unsigned parse_jobs(const std::string& text) {
    // Length and digits are checked before std::stoi, so it can neither throw nor overflow: "0"
    // and "300" fail the range, "007" gives 7.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) < 1 || std::stoi(text) > 256)
        usage_error(problem(text, "jobs are 1 to 256"));
    return static_cast<unsigned>(std::stoi(text));
}

[[noreturn]] void print_version() {
    std::cout << "vezpack " << VEZPACK_VERSION << "\n";
    std::exit(STATUS_OK);
}

// Exits the process itself on help, version or any usage error; otherwise returns a command line
// that has passed every cross-check at its end.
CommandLine parse(int argc, char** argv) {
    CommandLine cl;
    // argv[0] is left out, so args[0] is the command.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) usage_error("no command");
    if (args[0] == "-h" || args[0] == "--help") {
        std::cout << USAGE;
        std::exit(STATUS_OK);
    }
    // "--version" may also come later among the options; both places exit with status 0.
    if (args[0] == "--version") print_version();
    const std::string& c = args[0];
    if (c == "sfx" || c == "s")
        cl.command = "sfx";
    else if (c == "create" || c == "c")
        cl.command = "create";
    else if (c == "list" || c == "l")
        cl.command = "list";
    else if (c == "test" || c == "t")
        cl.command = "test";
    else if (c == "extract" || c == "x")
        cl.command = "extract";
    else
        usage_error(problem(c, "unknown command"));

    // Root for the PATHs that follow; -C replaces it.
    fs::path root = ".";
    bool options_done = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string arg = args[i];
        // The value of an option: the text after "=" in "--level=3", else the next argument, which
        // is then consumed by advancing i. "-l=3" does not take this path, because is() matches a
        // short option only exactly.
        auto value = [&](const std::string& name) -> std::string {
            if (std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos)
                return arg.substr(eq + 1);
            if (i + 1 >= args.size()) usage_error(problem(name, "needs a value"));
            return args[++i];
        };
        // A short form matches only exactly; a long form matches exactly or followed by "=".
        // Options with a long form alone pass it as s and nullptr as l.
        auto is = [&](const char* s, const char* l) {
            return arg == s || (l && (arg == l || arg.rfind(std::string(l) + "=", 0) == 0));
        };
        // The first positional argument is the archive and the rest are inputs. "-" is positional,
        // and after "--" every argument is.
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            if (cl.archive.empty())
                cl.archive = arg;
            else
                cl.inputs.push_back({root, arg});
        } else if (arg == "--") {
            options_done = true;
        } else if (arg.size() == 2 && arg[1] >= '0' && arg[1] <= '9') {
            // "-0" to "-9". Order with -m matters: "-m compressed -0" ends stored, while "-0 -m
            // compressed" ends compressed at level 6.
            cl.pack.level = arg[1] - '0';
            cl.pack.method = cl.pack.level == 0 ? METHOD_STORED : METHOD_COMPRESSED;
        } else if (is("-l", "--level")) {
            cl.pack.level = parse_level(value("--level"));
            cl.pack.method = cl.pack.level == 0 ? METHOD_STORED : METHOD_COMPRESSED;
        } else if (is("-j", "--jobs")) {
            cl.pack.threads = parse_jobs(value("--jobs"));
        } else if (arg.size() > 2 && arg.rfind("-j", 0) == 0 && std::isdigit(static_cast<unsigned char>(arg[2]))) {
            // The glued form "-j4". "-jx" reaches no branch and is refused as an unknown option.
            cl.pack.threads = parse_jobs(arg.substr(2));
        } else if (is("-m", "--method")) {
            std::string m = value("--method");
            if (m == "stored")
                cl.pack.method = METHOD_STORED;
            else if (m == "compressed") {
                cl.pack.method = METHOD_COMPRESSED;
                // A level of 0 (from -0 or -l 0) is raised to the default 6 when compressing is
                // asked for after it.
                if (cl.pack.level == 0) cl.pack.level = 6;
            } else
                usage_error(problem(m, "the method is stored or compressed"));
        } else if (is("-C", "--directory")) {
            root = value("-C");
        } else if (is("-z", "--comment")) {
            cl.comment_text = value("--comment");
        } else if (is("--comment-file", "--comment-file")) {
            // The same text passed as s and l, so "--comment-file F" and "--comment-file=F" are
            // both accepted.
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
        } else if (is("-f", "--force")) {
            cl.force = true;
        } else if (is("-o", "--overwrite")) {
            cl.extract.overwrite = true;
            cl.extract_options = true;
        } else if (is("-n", "--skips-not-counted")) {
            cl.extract.skips_not_counted = true;
            cl.extract_options = true;
        } else if (is("--version", nullptr)) {
            print_version();
        } else if (is("-q", "--quiet")) {
            cl.quiet = true;
        } else if (is("-v", "--verbose")) {
            cl.verbose = true;
        } else if (is("-h", "--help")) {
            std::cout << USAGE;
            std::exit(STATUS_OK);
        } else {
            usage_error(problem(arg, "unknown option"));
        }
    }
    if (cl.archive.empty()) usage_error("no archive named");
    // With no packing, sfx- and create-only options are refused below.
    bool packing = cl.command == "sfx" || cl.command == "create";
    if (packing && cl.inputs.empty()) usage_error("nothing to pack: name files or directories (\".\" for all)");
    // For extract the one input is the target directory (its root is unused); a second input is
    // refused.
    if (cl.command == "extract" && cl.inputs.size() > 1)
        usage_error(problem(cl.inputs[1].path, "extract takes the archive and one directory"));
    if (!packing && cl.command != "extract" && !cl.inputs.empty())
        usage_error(problem(cl.inputs[0].path, cl.command + " takes only the archive"));
    if (cl.comment_text && cl.comment_file) usage_error("give --comment or --comment-file, not both");
    if (cl.stub && cl.command != "sfx") usage_error(problem("--stub", "belongs to the sfx command"));
    if (cl.extract_options && cl.command != "extract")
        usage_error(problem("-o and -n", "belong to the extract command"));
    if (cl.force && !packing) usage_error(problem("--force", "belongs to the sfx and create commands"));
    // list, test and extract map a named file (MappedFile), so "-" is refused for them.
    if (!packing && cl.archive == "-") usage_error(problem("-", cl.command + " reads a file, not standard input"));
    return cl;
}

// The stub beside vezpack, then where an installation puts it, then where it was built.
fs::path default_stub(const char* argv0) {
    std::error_code error;
    // The running executable's real path, even when started through PATH or a link; argv0 is used
    // where /proc cannot be read.
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) self = argv0;
    // For a bare argv0 such as "vezpack" the parent path is empty, and this becomes "vezsfx"
    // relative to the current directory.
    fs::path beside = self.parent_path() / "vezsfx";
    if (fs::exists(beside)) return beside;
#ifdef VEZ_INSTALLED_STUB
    fs::path installed = self.parent_path() / VEZ_INSTALLED_STUB;
    // Taken only when it exists; the normal form drops the ".." steps of a relative install path.
    if (fs::exists(installed)) return installed.lexically_normal();
#endif
#ifdef VEZ_DEFAULT_STUB
    return VEZ_DEFAULT_STUB;
#else
    // Returned even when missing, so that reading it fails and run_pack's message points to
    // --stub.
    return beside;
#endif
}

// "1 file", "2 files", "1 directory", "0 directories".
std::string count_text(std::size_t count, const std::string& noun) {
    std::string text = std::to_string(count) + " " + noun;
    if (count == 1) return text;
    // "directory" becomes "directories" and "entry" becomes "entries"; 1 keeps the singular, and 0
    // takes the plural.
    if (noun.ends_with("y")) return text.substr(0, text.size() - 1) + "ies";
    return text + "s";
}

// A stub is small; a self-extracting file given as one needs no more than its stub's image.
constexpr std::uint64_t MAX_STUB_READ = std::uint64_t{64} << 20;

// The comment file, read no further than a comment may reach.
std::string text_of_file(const std::string& path) {
    bool too_long = false;
    // At most MAX_COMMENT_LENGTH bytes are kept; too_long tells that more followed, which is
    // refused rather than cut.
    Bytes bytes = read_regular(path, MAX_COMMENT_LENGTH, &too_long);
    if (too_long)
        fail(path, "comment of more than " + std::to_string(MAX_COMMENT_LENGTH) +
                       " bytes; comments must be shorter than " + std::to_string(MAX_COMMENT_LENGTH + 1) + " bytes");
    return std::string(bytes.begin(), bytes.end());
}

int run_pack(const CommandLine& cl, const char* argv0) {
    PackOptions options = cl.pack;
    // Checked first, so a destination that would be refused costs no stub read and no walk of the
    // inputs.
    check_output(cl.archive, cl.force);
    // Either source of the comment, or none; parse has refused both at once.
    std::string comment = cl.comment_text ? *cl.comment_text : cl.comment_file ? text_of_file(*cl.comment_file) : "";
    // The extractor takes a comment that begins with "))" for a built-in command line, and
    // stops on what is no switch; -x puts one in front, and the text after it is printed.
    if (!cl.builtin && comment.starts_with(BUILTIN_COMMAND_PREFIX))
        fail(cl.comment_file ? *cl.comment_file : "--comment",
             "the comment begins with \"" + std::string(BUILTIN_COMMAND_PREFIX) +
                 "\", which the self-extracting file would take for a built-in command line; give that with -x");
    // The extractor prints the comment as it is: end it with a line end so its own lines
    // start on a line of their own.
    if (!comment.empty() && comment.back() != '\n') comment += '\n';
    // With -x, builtin_comment checks the switches and puts the command line in front of the
    // comment.
    options.comment = cl.builtin ? builtin_comment(*cl.builtin, comment) : comment;
    if (cl.command == "sfx") {
        fs::path stub_path = cl.stub ? fs::path(*cl.stub) : default_stub(argv0);
        Bytes program;
        try {
            // Any read failure, such as a missing default stub, keeps its message and gains the
            // hint.
            program = read_regular(stub_path, MAX_STUB_READ);
        } catch (const PackError& e) {
            throw PackError(std::string(e.what()) + " (give a stub with --stub)");
        }
        try {
            // Only the stub's own image is kept, so a self-extracting file given as the stub
            // contributes no archive of its own.
            options.stub = stub_image(program);
        } catch (const PackError& e) {
            fail(stub_path.string(), e.what());
        }
        // Under "-" the archive fills standard output, so the line goes to standard error.
        if (cl.verbose) (cl.archive == "-" ? std::cerr : std::cout) << "Stub: " << stub_path.string() << "\n";
    }
    // Under "-" nothing is excluded; otherwise the archive being written is kept out of its own
    // inputs.
    Collected collected = collect(cl.inputs, cl.pack.keep_going, cl.archive == "-" ? "" : cl.archive);
    // With the archive on standard output, what is said of it goes to standard error.
    std::ostream& said = cl.archive == "-" ? std::cerr : std::cout;
    for (const std::string& message : collected.skipped) report(message);
    // Sizes as listed, the total the progress line measures against.
    std::uint64_t total = 0;
    for (const Item& item : collected.items) total += item.size;

    ProgressLine line(progress_wanted(cl.quiet), total);
    std::size_t named = 0;  // entries printed under -v
    // done counts entries written, in order; under -v the names not yet printed, items[named] up
    // to done, are printed, several at once when a call moves done by more than one.
    Progress progress = [&](std::size_t done, std::uint64_t bytes) {
        if (cl.verbose && named < done) {
            clear_progress_line();
            for (; named < done; ++named) said << "  " << collected.items[named].name << "\n";
            said.flush();
        }
        line.update(bytes);
    };
    PackStats stats = pack(collected, cl.archive, options, progress);
    line.clear();
    // Files that failed only when read for packing; those left out while listing were reported
    // above.
    for (const std::string& message : stats.skipped) report(message + " (left out)");
    if (!cl.quiet)
        std::fprintf(
            cl.archive == "-" ? stderr : stdout, "%s: %s, %s, %llu bytes -> %llu (%s); %llu bytes written\n",
            cl.archive.c_str(), count_text(stats.files, "file").c_str(),
            count_text(stats.directories, "directory").c_str(), static_cast<unsigned long long>(stats.input_bytes),
            static_cast<unsigned long long>(stats.data_bytes),
            stats.input_bytes == 0 ? "no data" : (saved_text(stats.input_bytes, stats.data_bytes) + " saved").c_str(),
            static_cast<unsigned long long>(stats.output_bytes));
    // Both kinds of left-out input count toward the warning status 1.
    std::size_t left_out = stats.skipped.size() + collected.skipped.size();
    if (left_out != 0 && !cl.quiet) report(problem(cl.archive, count_text(left_out, "input") + " left out"));
    return left_out != 0 ? STATUS_WARNING : STATUS_OK;
}

// A DOS timestamp: date in the high 16 bits (years since 1980 in bits 9-15, month 5-8, day 0-4)
// and time in the low 16 (hours 11-15, minutes 5-10, two-second steps 0-4). For example, time
// 0x6B8F gives 13:28:30.
std::string date_text(std::uint32_t timestamp) {
    char text[32];
    unsigned date = timestamp >> 16;
    unsigned time = timestamp & 0xFFFF;
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (date >> 9), (date >> 5) & 15, date & 31,
                  time >> 11, (time >> 5) & 63, (time & 31) * 2);
    return text;
}

// Four columns d, a, r, h; hidden and system both show as 'h'.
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
    // Bit 0400 >> i walks owner read down to others execute, and each bit not set becomes '-'.
    std::string text = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
        if ((mode & (0400u >> i)) == 0) text[static_cast<std::size_t>(i)] = '-';
    // A special bit takes the execute column: 's' or 't' when x is set, upper case when it is not.
    // For example, 04755 gives "rwsr-xr-x", 04644 gives "rwSr--r--" and 01777 gives "rwxrwxrwt".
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
        // The command line ends at "}" or after MAX_BUILTIN_COMMAND bytes, whichever comes first.
        std::size_t stop = start;
        while (stop < text.size() && stop < start + MAX_BUILTIN_COMMAND && text[stop] != '}') ++stop;
        // The padding that builtin_comment adds in front of a comment is trimmed off.
        std::string command = text.substr(start, stop - start);
        while (!command.empty() && command.back() == ' ') command.pop_back();
        std::cout << "Built-in command line: " << command << "\n";
        // One line end after the command line is skipped; the rest is the comment proper.
        if (stop < text.size() && text[stop] == '\n') ++stop;
        text = text.substr(stop);
    }
    if (!text.empty()) std::cout << "Comment:\n" << text << (text.back() == '\n' ? "" : "\n");
}

int run_list(const CommandLine& cl) {
    // The reader views the mapped bytes, so the file is declared first and outlives the reader.
    MappedFile file(cl.archive);
    ArchiveReader reader(file.bytes());
    // A nonzero offset means the archive follows a stub.
    std::cout << "Archive: " << cl.archive << (reader.archive_offset() ? " (self-extracting)" : "") << "\n";
    print_comment(reader.main_header().comment);
    std::printf("%10s  %-6s %10s %5s  %-19s  %-8s  %-4s  %-9s  %s\n", "Length", "Method", "Size", "Saved",
                "Date       Time", "CRC-32", "Attr", "Mode", "Name");
    std::printf("----------  ------ ---------- -----  -------------------  --------  ----  ---------  ----\n");
    // Per-entry sizes are 32-bit, but the totals are summed in 64 bits so that they do not wrap.
    std::uint64_t length = 0, size = 0;
    for (const Entry& entry : reader.entries()) {
        const Header& h = entry.header;
        std::printf("%10u  %-6s %10u %5s  %s  %08x  %s  %-9s  %s\n", h.uncompressed_size,
                    entry.is_directory()        ? "dir"
                    : h.method == METHOD_STORED ? "stored"
                                                : "comp",
                    h.compressed_size, saved_text(h.uncompressed_size, h.compressed_size).c_str(),
                    date_text(h.timestamp).c_str(), h.file_crc, attribute_text(h.access_mode).c_str(),
                    mode_text(h.unix_metadata).c_str(), h.name.c_str());
        length += h.uncompressed_size;
        size += h.compressed_size;
    }
    std::printf("----------         ---------- -----                                                    ----\n");
    std::printf("%10llu         %10llu %5s                                                    %zu entries\n",
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(size),
                saved_text(length, size).c_str(), reader.entries().size());
    return STATUS_OK;
}

std::uint64_t total_size(const ArchiveReader& reader) {
    std::uint64_t total = 0;
    for (const Entry& entry : reader.entries()) total += entry.header.uncompressed_size;
    return total;
}

int run_test(const CommandLine& cl) {
    MappedFile file(cl.archive);
    ArchiveReader reader(file.bytes());
    ProgressLine line(progress_wanted(cl.quiet), total_size(reader));
    std::size_t failed = 0;
    // Uncompressed bytes of the entries already verified; the progress shown is this plus what the
    // current entry has decoded.
    std::uint64_t before = 0;
    for (const Entry& entry : reader.entries()) {
        std::string verdict;
        try {
            // verify decodes and checks the entry; a FormatError fails only that entry, and the
            // loop goes on to the next.
            reader.verify(entry, [&](std::size_t decoded) { line.update(before + decoded); });
            if (!cl.quiet) verdict = "OK     " + entry.header.name;
        } catch (const FormatError& e) {
            ++failed;
            verdict = "FAILED " + entry.header.name + ": " + e.what();
        }
        // Advanced for failed entries too, so the progress still reaches the total.
        before += entry.header.uncompressed_size;
        // Under -q an OK entry leaves verdict empty, so only failures are printed.
        if (!verdict.empty()) {
            clear_progress_line();
            std::cout << verdict << "\n" << std::flush;
        }
        line.update(before);
    }
    line.clear();
    if (failed != 0) {
        // Standard output is flushed first, so the FAILED lines come before the summary on
        // standard error.
        std::cout.flush();
        report(problem(cl.archive, std::to_string(failed) + " of " + std::to_string(reader.entries().size()) +
                                       " entries failed verification"));
        return STATUS_ERROR;
    }
    if (!cl.quiet) std::cout << "No errors in " << reader.entries().size() << " entries of " << cl.archive << "\n";
    return STATUS_OK;
}

int run_extract(const CommandLine& cl) {
    MappedFile file(cl.archive);
    ArchiveReader reader(file.bytes());
    // Without a directory the entries go below the current one.
    const std::filesystem::path target = cl.inputs.empty() ? "." : cl.inputs[0].path;
    ProgressLine line(progress_wanted(cl.quiet), total_size(reader));
    ExtractEvents events;
    events.progress = [&](std::uint64_t bytes) { line.update(bytes); };
    // Names are printed only under -v, with the progress line cleared first.
    if (cl.verbose)
        events.written = [](const std::string& path) {
            clear_progress_line();
            std::cout << "  " << path << "\n" << std::flush;
        };
    ExtractStats stats = extract_archive(reader, cl.archive, target, cl.extract, events);
    line.clear();
    if (!cl.quiet) {
        std::string text = cl.archive + ": " + count_text(stats.files, "file") + " (" + std::to_string(stats.bytes) +
                           " bytes), " + count_text(stats.directories, "directory") + " extracted into " +
                           target.string();
        if (stats.skipped != 0) text += "; " + std::to_string(stats.skipped) + " skipped (they exist)";
        if (stats.errors != 0) text += "; " + std::to_string(stats.errors) + " failed";
        std::cout << text << "\n";
    }
    // The status comes from the counts together with -n.
    return extract_status(stats, cl.extract);
}

// Descriptors 0, 1 and 2 open, on /dev/null where they were closed: no file opened later takes
// one of their places and receives what is meant for standard output or standard error.
void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only a descriptor that fcntl reports as closed (EBADF) is replaced; an open one, or any
        // other error, leaves it alone.
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // open returns the lowest free descriptor. Since the lower ones are open by now, that is
        // normally fd itself.
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // With no standard error there is no way to report, so the process aborts.
        if (null < 0) std::abort();  // nowhere to report to
        // Otherwise the descriptor is moved into place and the extra one closed.
        if (null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Done before parse, which may already print usage or errors.
    open_standard_descriptors();
    // Outside the try: parse ends the process itself on any usage error.
    CommandLine cl = parse(argc, argv);
    try {
        if (cl.command == "list") return run_list(cl);
        if (cl.command == "test") return run_test(cl);
        if (cl.command == "extract") return run_extract(cl);
        // Both sfx and create end here; run_pack tells them apart.
        return run_pack(cl, argv[0]);
    } catch (const PackError& e) {
        report(e.what());
    } catch (const FormatError& e) {
        // Format errors are prefixed with the archive's name; PackError and the others are
        // reported as they are.
        report(problem(cl.archive, e.what()));
    } catch (const std::bad_alloc&) {
        report(problem(cl.archive, "out of memory"));
    } catch (const std::exception& e) {
        report(e.what());
    }
    // Reached only after a caught exception, so every such failure exits with status 2.
    return STATUS_ERROR;
}
