/*
 * Starts a program with its standard input and output wired to two pipes, then lets a test send it
 * newline-ended commands and wait, with a deadline, for a given reply line. Text read past a
 * matching line stays in the buffer for the next wait, so replies are never lost between calls.
 * The destructor closes the child's input, sends SIGTERM, waits for the child to exit and then
 * closes the output pipe.
 */
#pragma once
// A helper program run by a test, spoken to line by line over its standard input and output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace ori::testing_child {

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& args) {
        int in[2], out[2];
        // Both pipes are close-on-exec, so only the dup2'd copies reach the child. If either pipe
        // fails, the object has no child and both descriptors stay -1: poll ignores a negative
        // descriptor, so wait_line simply returns false at its deadline.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // posix_spawn does not search PATH, so argv[0] must be a usable path. On failure pid_ is
        // reset to 0 so the destructor signals nobody.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The ends the child uses were closed above, so a read sees end of file once the child
        // exits.
        to_ = in[1];
        from_ = out[0];
    }
    ~ChildProcess() {
        if (to_ >= 0) ::close(to_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (from_ >= 0) ::close(from_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void write_line(const std::string& line) {
        std::string text = line + "\n";
        if (::write(to_, text.data(), text.size()) < 0) return;
    }
    // Waits for a line that equals `want` (or begins with it when `prefix`); false at the deadline.
    bool wait_line(const std::string& want, std::chrono::milliseconds deadline, bool prefix = false,
                   std::string* got = nullptr) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            // Every complete buffered line is checked before reading more. Lines that do not match
            // are dropped, and a trailing partial line stays in buffer_.
            for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line == want || (prefix && line.rfind(want, 0) == 0)) {
                    if (got) *got = line;
                    return true;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{from_, POLLIN, 0};
            // A poll timeout or interruption goes back to the deadline check, never to read.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[512];
            ssize_t n = ::read(from_, chunk, sizeof chunk);
            // End of file or a read error ends the wait early with false.
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = 0;
    int to_ = -1, from_ = -1;
    std::string buffer_;
};

}  // namespace ori::testing_child
