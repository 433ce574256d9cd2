#include "batch/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include <cerrno>
#include <string>
#include <vector>

#include "batch/batch.hpp"

namespace tactrel {

bool send_all(int fd, const void* bytes, std::size_t size) {
    const std::string_view part[] = {{static_cast<const char*>(bytes), size}};
    return send_all_of(fd, part);
}

bool send_all_of(int fd, std::span<const std::string_view> parts) {
    std::vector<iovec> left;
    for (std::string_view p : parts) {
        if (!p.empty()) left.push_back({const_cast<char*>(p.data()), p.size()});
    }
    std::size_t first = 0;
    while (first < left.size()) {
        std::size_t count = std::min<std::size_t>(left.size() - first, IOV_MAX);
        ssize_t w = ::writev(fd, left.data() + first, static_cast<int>(count));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            // A pipe that takes what it has room for and no more: the rest
            // once the reader has made room.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        if (w <= 0) return false;
        // What was written comes off the front: whole parts, then part of one.
        auto n = static_cast<std::size_t>(w);
        while (first < left.size() && n >= left[first].iov_len) n -= left[first++].iov_len;
        if (n > 0) {
            left[first].iov_base = static_cast<char*>(left[first].iov_base) + n;
            left[first].iov_len -= n;
        }
    }
    return true;
}

int spawn_worker(WorkerFds fds, pid_t& pid) {
    // Copies above the worker's numbers first, so that one put in place
    // never closes another still to come.
    int from[3] = {fds.jobs, fds.report, fds.out};
    int high[3] = {-1, -1, -1};
    int err = 0;
    for (int k = 0; k < 3 && err == 0; ++k) {
        if (from[k] < 0) continue;
        high[k] = ::fcntl(from[k], F_DUPFD_CLOEXEC, 10);
        if (high[k] < 0) err = errno;
    }
    std::vector<std::string> args = {"tactrel", worker_mode, std::to_string(::getpid())};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (err == 0) {
        ::posix_spawn_file_actions_init(&actions);
        const int to[3] = {worker_fds.jobs, worker_fds.report, worker_fds.out};
        for (int k = 0; k < 3; ++k) {
            if (high[k] >= 0) ::posix_spawn_file_actions_adddup2(&actions, high[k], to[k]);
        }
        err = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    for (int fd : high) {
        if (fd >= 0) ::close(fd);
    }
    return err;
}

}  // namespace tactrel
