/*
 * Builds self-extracting files from the stub built with the tests and an archive, runs them as
 * child processes with their output captured, and produces the console text expected of them.
 * SfxCase ties these together. Its TempDir is made first, the program is written into it, and each
 * run starts in the empty "run" directory beside it, whose contents tree_of turns into a
 * comparable map. run_program forks and sends the child's standard streams into pipes. It applies
 * the optional limits and reads both pipes to their end before waiting for the exit.
 */
#include "sfx_run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "crc32.h"

namespace vez::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern names the directory it
    // created.
    std::string pattern = (fs::temp_directory_path() / "vez-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Owner permissions are added back before removal, since a directory a test made unwritable
    // would stop remove_all. Errors are ignored so the destructor never throws.
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator(); ++it)
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

const std::string& stub_path() {
    static const std::string path = VEZ_STUB_PATH;
    return path;
}

pack::Bytes stub_bytes() { return pack::read_file(stub_path()); }

void write_sfx(const fs::path& path, const pack::Bytes& archive) {
    pack::write_file(path.string(), pack::make_sfx(stub_bytes(), archive), true);
}

namespace {

// End of file comes only once every write end is closed, which is why the parent closes out[1] and
// err[1] before draining.
std::string drain(int fd) {
    std::string text;
    std::array<char, 65536> buffer;
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

}  // namespace

RunResult run_program(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& cwd,
                      int user_id, long file_size_limit) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of argv_text, so argv_text must stay alive until execv.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Standard input from /dev/null means a program that waits for input sees end of file
        // instead of blocking.
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        // Exit 127 for a failed chdir or exec and 126 for a failed limit or user change tell setup
        // failures from the program's own statuses.
        if (chdir(cwd.c_str()) != 0) _exit(127);
        alarm(120);  // a run that hangs ends with SIGALRM instead of holding up the suite
        if (file_size_limit >= 0) {
            signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
            struct rlimit limit {
                static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)
            };
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        // The group is set before the user, because once setuid drops root, setgid is no longer
        // permitted.
        if (user_id >= 0 && (setgid(static_cast<gid_t>(user_id)) != 0 || setuid(static_cast<uid_t>(user_id)) != 0))
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    RunResult result;
    // Both pipes are read at once: draining one while the child fills the other's buffer would
    // block both processes.
    std::thread error_reader([&] { result.errors = drain(err[0]); });
    result.output = drain(out[0]);
    error_reader.join();
    int status = 0;
    waitpid(pid, &status, 0);
    // A run ended by the alarm leaves status at -1 and sets signal to SIGALRM; a normal exit
    // leaves signal at 0.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

std::string banner() {
    return "ZADOREVO 2.50a - VEZ Archive Self-Extractor.\n"
           "Switches: -o overwrite, -t test only, -n skips not counted.\n\n";
}

std::string processing_line(const fs::path& program) {
    // fs::canonical throws unless the program exists.
    return "Processing archive: " + fs::canonical(program).string() + "\n";
}

std::string read_text(const fs::path& path) {
    pack::Bytes bytes = pack::read_file(path.string());
    return std::string(bytes.begin(), bytes.end());
}

pack::Bytes bytes_of(const std::string& text) { return pack::Bytes(text.begin(), text.end()); }

std::string entry_line(const std::string& path, int dots, bool ok) {
    // For example, "F.TXT" has 5 characters, so 7 filler blanks plus one blank come before the
    // dots: "Extracting F.TXT" followed by 8 blanks and ". OK". Paths of 12 or more characters get
    // no filler.
    std::string filler(path.size() < 12 ? 12 - path.size() : 0, ' ');
    return "Extracting " + path + filler + " " + std::string(static_cast<std::size_t>(dots), '.') +
           (ok ? " OK\n" : " Data error!\n");
}

std::string skip_line(const std::string& reason, const std::string& path) { return reason + "Skipped " + path + "\n"; }

std::string summary(int extracted) { return "\nExtracted " + std::to_string(extracted) + " file(s)\n"; }

std::string fatal_text(const std::string& message) { return "\n" + message + "\n"; }

pack::Bytes frame_header(const pack::Bytes& basic) { return frame_header(basic, pack::crc32(basic)); }

pack::Bytes frame_header(const pack::Bytes& basic, std::uint32_t header_crc) {
    // The layout is the id bytes 0x60 0xEA, then the low 16 bits of the basic header's size
    // little-endian, the basic header, and the CRC little-endian. For a 10-byte basic header that
    // is 20 bytes.
    pack::Bytes out(4 + basic.size() + 6, 0);
    out[0] = 0x60;
    out[1] = 0xEA;
    out[2] = static_cast<std::uint8_t>(basic.size());
    out[3] = static_cast<std::uint8_t>(basic.size() >> 8);
    std::copy(basic.begin(), basic.end(), out.begin() + 4);
    for (std::size_t i = 0; i < 4; ++i) out[4 + basic.size() + i] = static_cast<std::uint8_t>(header_crc >> (8 * i));
    return out;  // the terminator: the last two bytes, zero
}

std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(entry.path(), root).generic_string();
        // The link test comes first because is_directory follows links; the iterator does not
        // descend into linked directories.
        if (entry.is_symlink())
            tree[name] = "<link " + fs::read_symlink(entry.path()).generic_string() + ">";
        else
            tree[name] = entry.is_directory() ? "<dir>" : read_text(entry.path());
    }
    return tree;
}

// dir_ is declared before program_ and cwd_, so it is constructed first and both paths point into
// the new directory.
SfxCase::SfxCase(const pack::Bytes& archive) : program_(dir_ / "sfx"), cwd_(dir_ / "run") {
    write_sfx(program_, archive);
    fs::create_directory(cwd_);
}

RunResult SfxCase::run(const std::vector<std::string>& arguments) const {
    return run_program(program_, arguments, cwd_);
}

std::string SfxCase::head() const { return banner() + processing_line(program_); }

}  // namespace vez::test
