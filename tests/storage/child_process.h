#pragma once
// Runs a piece of a test in a forked child: a second program on the same files, or a second user
// (another uid) on them. The child's answer comes back as text.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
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
        wait_for_other_threads_to_sleep();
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

    // Ends the child at once, as a crash or a kill from outside would: no clean-up of its own runs.
    void kill() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }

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
    // A child gets only the forking thread; a lock another thread held at that moment (the
    // sanitizer's allocator, say, while a worker starts up) stays locked in the child for ever.
    // So the fork waits until every other thread sleeps in the kernel, as idle workers do.
    static void wait_for_other_threads_to_sleep() {
        const std::string self = std::to_string(::gettid());
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < give_up) {
            bool all_asleep = true;
            if (DIR* tasks = ::opendir("/proc/self/task")) {
                while (const dirent* e = ::readdir(tasks)) {
                    const std::string tid = e->d_name;
                    if (tid == "." || tid == ".." || tid == self) continue;
                    std::ifstream stat("/proc/self/task/" + tid + "/stat");
                    std::string line;
                    std::getline(stat, line);
                    const auto end_of_name = line.rfind(')');
                    // A thread gone meanwhile has no state to read, and holds nothing.
                    if (end_of_name != std::string::npos && end_of_name + 2 < line.size() &&
                        line[end_of_name + 2] != 'S')
                        all_asleep = false;
                }
                ::closedir(tasks);
            }
            if (all_asleep) return;
            ::sched_yield();
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
};

}  // namespace ori::test_support
