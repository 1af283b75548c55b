// Test helper: an ovexsim process in the foreground, started and stopped by
// the test, with its standard error kept for the messages it logs.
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

extern char **environ;

/// Runs a program to its end; its exit status (128 + signal if killed) and
/// what it wrote on stdout and stderr.
struct ProgramRun {
    int status = -1;
    std::string out, err;
};

namespace emulator_process_detail {

inline std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (std::string &s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

/// The test's environment without what would route a child's requests, plus extra.
inline std::vector<std::string> environment(const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("OVEXSIM_", 0) == 0 ||
            entry.rfind("VARO_CARD=", 0) == 0 || entry.rfind("NOTIFY_SOCKET=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

inline int exit_status(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// Reads whatever is ready on fd into text; false at its end.
inline bool drain(int fd, std::string &text) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    text.append(buffer, std::size_t(n));
    return true;
}

} // namespace emulator_process_detail

/// Spawns program with args and extra environment, collects both outputs to
/// their end (at most 30 s) and reaps it.
inline ProgramRun run_program(const std::string &program, std::vector<std::string> args,
                              const std::vector<std::string> &extra_env = {}) {
    using namespace emulator_process_detail;
    ProgramRun run;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    args.insert(args.begin(), program);
    std::vector<std::string> env = environment(extra_env);
    auto argv = pointers(args), envp = pointers(env);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (spawned == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool out_open = true, err_open = true;
        while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
            pollfd p[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
            if (poll(p, 2, 100) <= 0) continue;
            if (p[0].revents) out_open = drain(out[0], run.out);
            if (p[1].revents) err_open = drain(err[0], run.err);
        }
        if (out_open || err_open) kill(pid, SIGKILL);
        int raw = 0;
        waitpid(pid, &raw, 0);
        run.status = exit_status(raw);
    }
    close(out[0]);
    close(err[0]);
    return run;
}

/// Whether the child pid is still running; one that ended is left to be reaped.
inline bool still_running(pid_t pid) {
    siginfo_t ended{};
    return waitid(P_PID, id_t(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == 0;
}

class EmulatorProcess {
  public:
    EmulatorProcess() = default;
    EmulatorProcess(const EmulatorProcess &) = delete;
    EmulatorProcess &operator=(const EmulatorProcess &) = delete;
    ~EmulatorProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close_pipes();
    }

    /// Starts `ovexsim --foreground --socket socket args...` and waits (at
    /// most 10 s) for its ready line. False when it ended or never got ready.
    bool start(const std::string &socket, std::vector<std::string> args = {},
               const std::vector<std::string> &extra_env = {}) {
        using namespace emulator_process_detail;
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        args.insert(args.begin(), {OVEXSIM_EXE, "--foreground", "--socket", socket});
        std::vector<std::string> env = environment(extra_env);
        auto argv = pointers(args), envp = pointers(env);
        const int spawned = posix_spawn(&pid_, OVEXSIM_EXE, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_.reset(out[0]);
        err_.reset(err[0]);
        if (spawned != 0) {
            pid_ = -1;
            return false;
        }
        const std::string ready = "ovexsim: ready on " + socket + "\n";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (out_text_.find(ready) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
            if (poll(p, 2, 100) <= 0) continue;
            if (p[1].revents) drain(err_.get(), err_text_);
            if (p[0].revents && !drain(out_.get(), out_text_)) break; // it ended
        }
        return out_text_.find(ready) != std::string::npos;
    }

    pid_t pid() const { return pid_; }

    /// Sends sig and reaps it; its exit status (128 + signal if killed).
    int stop(int sig = SIGTERM) {
        if (pid_ <= 0) return -1;
        kill(pid_, sig);
        int raw = 0;
        waitpid(pid_, &raw, 0);
        pid_ = -1;
        collect();
        return emulator_process_detail::exit_status(raw);
    }

    /// What it wrote on stderr so far.
    const std::string &errors() {
        collect();
        return err_text_;
    }

    /// Waits (at most 30 s) until stderr holds text.
    bool logged(const std::string &text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (errors().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd p{err_.get(), POLLIN, 0};
            poll(&p, 1, 20);
        }
        return true;
    }

  private:
    // Takes what is ready without blocking.
    void collect() {
        for (int fd : {out_.get(), err_.get()}) {
            if (fd < 0) continue;
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) &&
                   emulator_process_detail::drain(fd, fd == out_.get() ? out_text_ : err_text_)) {}
        }
    }
    void close_pipes() {
        out_.reset();
        err_.reset();
    }

    pid_t pid_ = -1;
    rondel::unique_fd out_, err_;
    std::string out_text_, err_text_;
};
