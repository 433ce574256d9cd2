#include "support/run_tool.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tactrel-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (auto& e : std::filesystem::recursive_directory_iterator(path, ec)) {
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path, ec);
}

StartedRun start_tactrel(const std::vector<std::string>& args, const std::string& cwd, const RunOptions& options) {
    StartedRun run;
    run.io = std::make_unique<TempDir>();
    run.out_path = run.io->path + "/out";
    run.err_path = run.io->path + "/err";
    // Everything the child needs is made before fork: it only makes system calls.
    std::vector<std::string> copy = args;
    std::string bin = options.binary.empty() ? std::string(TACTREL_BIN) : options.binary;
    std::vector<char*> argv;
    argv.push_back(bin.data());
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out_target = options.stdout_path.empty() ? run.out_path : options.stdout_path;
    // Nothing buffered in this process is written twice by the child.
    std::fflush(nullptr);
    run.pid = ::fork();
    if (run.pid == 0) {
        // A group of its own, so that the run's end takes its workers too.
        ::setpgid(0, 0);
        // The stop signals at their defaults, as a terminal starts a
        // command, whatever this process got (a background job of a script
        // ignores SIGINT and SIGQUIT, and the batch keeps what it is given
        // ignored, so a test's Ctrl-C would never reach it).
        for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        std::FILE* o = std::freopen(out_target.c_str(), "w", stdout);
        std::FILE* e = std::freopen(run.err_path.c_str(), "w", stderr);
        if (!o || !e) ::_exit(127);
        if (options.close_stdout) ::close(1);
        if (options.address_space_limit > 0) {
            rlimit limit{options.address_space_limit, options.address_space_limit};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
        }
        if (options.before_exec) options.before_exec();
        ::execv(bin.c_str(), argv.data());
        ::_exit(127);
    }
    if (run.pid < 0) throw std::runtime_error("fork failed");
    // Here too: the group is there before anyone signals it, whichever of
    // the two runs first.
    ::setpgid(run.pid, run.pid);
    return run;
}

StartedRun::StartedRun(StartedRun&& other) noexcept
    : pid(other.pid), io(std::move(other.io)), out_path(std::move(other.out_path)),
      err_path(std::move(other.err_path)), waited(other.waited) {
    other.pid = -1;
}

StartedRun& StartedRun::operator=(StartedRun&& other) noexcept {
    if (this != &other) {
        StartedRun gone(std::move(*this));
        pid = other.pid;
        io = std::move(other.io);
        out_path = std::move(other.out_path);
        err_path = std::move(other.err_path);
        waited = other.waited;
        other.pid = -1;
    }
    return *this;
}

StartedRun::~StartedRun() {
    if (pid <= 0) return;
    // The group outlives its leader while a worker is in it: it goes too,
    // also after the run was waited for.
    ::kill(-pid, SIGKILL);
    if (!waited) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

RunResult wait_for(StartedRun& run) {
    int wstatus = 0;
    struct rusage usage {};
    while (::wait4(run.pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
    }
    run.waited = true;
    RunResult r;
    r.max_rss_kb = usage.ru_maxrss;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = read_file_text(run.out_path);
    r.err = read_file_text(run.err_path);
    return r;
}

RunResult run_tactrel(const std::vector<std::string>& args, const std::string& cwd, const RunOptions& options) {
    StartedRun run = start_tactrel(args, cwd, options);
    return wait_for(run);
}

void write_file(const std::string& path, const smfw::Bytes& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

std::string read_file_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

}  // namespace testing_support
