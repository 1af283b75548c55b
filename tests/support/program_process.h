// A program under test in a process of its own, its standard output and
// error gathered as they come; waits are for what it prints or its end,
// each bounded by a generous deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <rondel/unique_fd.h>

#include "emulator_process.h"

// Starts a program with its output and error on two pipes and gathers both into strings while a
// caller waits. Nothing reads the pipes in the background: they are drained only inside printed,
// said and wait, which share one polling loop. Call start first; a child not yet reaped by wait is
// killed and reaped on destruction.
class Program {
  public:
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool start(const std::string &exe, std::vector<std::string> argv, const std::vector<std::string> &env) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return false;
        if (::pipe2(err, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made as 1 and 2 survive the exec, while the pipe descriptors themselves are
        // close-on-exec and vanish from the child.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> environment = emulator_process_detail::environment(env);
        auto args = emulator_process_detail::pointers(argv), envp = emulator_process_detail::pointers(environment);
        const int spawned = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_.reset(out[0]);
        err_.reset(err[0]);
        // A positive pid_ makes the destructor kill that process, so a failed spawn must leave -1.
        if (spawned != 0) pid_ = -1;
        return spawned == 0;
    }
    /// Waits (at most limit) for text on its standard output (from `from` on) or error.
    bool printed(const std::string &text, std::size_t from = 0, std::chrono::seconds limit = std::chrono::seconds(30)) {
        // Searches all text gathered so far, so earlier output matches at once; pass a former
        // out().size() as from to accept only newer text.
        return wait_for([&] { return out_text_.find(text, from) != std::string::npos; }, limit);
    }
    bool said(const std::string &text, std::chrono::seconds limit = std::chrono::seconds(30)) {
        return wait_for([&] { return err_text_.find(text) != std::string::npos; }, limit);
    }
    /// Its exit status once it ends (at most 30 s), -1 if it does not.
    int wait() {
        int status = -1;
        wait_for(
            [&] {
                int raw = 0;
                if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
                // Once reaped, the number may be reused by another process, so the destructor must
                // not see it.
                pid_ = -1;
                status = emulator_process_detail::exit_status(raw);
                return true;
            },
            std::chrono::seconds(30));
        // Picks up last words written between the final poll and the exit.
        collect(0);
        return status;
    }
    void signal(int s) const { ::kill(pid_, s); }
    pid_t pid() const { return pid_; }
    const std::string &out() const { return out_text_; }
    const std::string &err() const { return err_text_; }

  private:
    template <typename Done>
    bool wait_for(Done done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Short slices let the condition and the deadline be checked again even when the
            // program is silent.
            collect(100);
        }
        return true;
    }
    void collect(int ms) {
        pollfd p[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
        if (::poll(p, 2, ms) <= 0) return;
        if (p[0].revents) emulator_process_detail::drain(out_.get(), out_text_);
        if (p[1].revents) emulator_process_detail::drain(err_.get(), err_text_);
    }

    pid_t pid_ = -1;
    rondel::unique_fd out_, err_;
    std::string out_text_, err_text_;
};
