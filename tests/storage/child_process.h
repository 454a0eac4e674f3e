#pragma once
// Runs a piece of a test in a forked child: a second program on the same files, or a second user
// (another uid) on them. The child's answer comes back as text.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace ori::test_support {

// The uid a "second user" runs as: nobody's, which owns nothing here.
inline constexpr uid_t kOtherUser = 65534;

class ChildProcess {
public:
    // Starts `body` in a child; with `as_user`, the child first drops to that uid and gid. What
    // `body` answers is handed back by wait().
    explicit ChildProcess(const std::function<std::string()>& body, std::optional<uid_t> as_user = std::nullopt) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            std::string answer;
            if (as_user && (::setgid(*as_user) != 0 || ::setuid(*as_user) != 0))
                answer = "cannot change the user";
            else
                answer = body();
            for (std::size_t done = 0; done < answer.size();) {
                const ssize_t n = ::write(fds[1], answer.data() + done, answer.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::_exit(0);  // no destructors, no test framework output from the child
        }
        ::close(fds[1]);
        out_ = fds[0];
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { (void)wait(); }

    // The child's answer once it has ended; nullopt when it could not run or did not end well.
    std::optional<std::string> wait() {
        if (pid_ <= 0) return std::nullopt;
        std::string answer;
        char buffer[4096];
        for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
        ::close(out_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
        return answer;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

}  // namespace ori::test_support
