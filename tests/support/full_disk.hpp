// A full disk for tests: part of a test runs in a child process whose files
// cannot grow beyond a size, so that writes past it fail ("File too large")
// as they would when the disk has no space left.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

namespace tevo::testing {

struct ChildRun {
    int exit_code = -1;  // -1: the child did not exit normally (or could not start)
    std::string message;
};

// Runs `body` in a forked child with the soft file-size limit at `bytes` (the
// hard limit stays, so the child may lift it again). The child exits with
// the code `body` returns; the message `body` leaves reaches the parent.
inline ChildRun run_with_file_size_limit(rlim_t bytes, const std::function<int(std::string& message)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {};
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
        limit.rlim_cur = bytes;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
        std::string message;
        const int code = body(message);
        (void)!::write(fds[1], message.data(), message.size());
        ::_exit(code);
    }
    ::close(fds[1]);
    ChildRun run;
    char buf[512];
    for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) > 0;) run.message.append(buf, static_cast<size_t>(got));
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    return run;
}

}  // namespace tevo::testing
