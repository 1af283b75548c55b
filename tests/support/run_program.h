// A program the tests start and wait for: its arguments, environment and
// working directory in, its exit status, standard output and standard error
// out. Standard output and error are read as they come (a program that
// fills a pipe is not stalled), and one that does not end in 60 s is killed.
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

#include "collect_outputs.h"

struct ProgramOutcome {
    int status = -1; ///< the exit status, or 128 + the signal that ended it
    std::string out, err;
    bool timed_out = false;
};

struct ProgramStart {
    std::string program;
    std::vector<std::string> args; ///< after argv[0], which is program
    std::vector<std::string> env;  ///< the whole environment
    std::string dir;               ///< working directory; "" for the test's own
};

/// Starts the program with standard output and error on the two pipes given
/// (closed in the child), standard input from /dev/null; returns its process id.
inline pid_t spawn_program(const ProgramStart &s, int out_fd, int err_fd, const int *close_fds, int close_count) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    for (int i = 0; i < close_count; ++i) posix_spawn_file_actions_addclose(&actions, close_fds[i]);
    if (!s.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, s.dir.c_str());
    std::vector<std::string> argv_text = {s.program};
    argv_text.insert(argv_text.end(), s.args.begin(), s.args.end());
    std::vector<char *> argv, envp;
    for (std::string &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = s.env;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, s.program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

/// Runs the program to its end.
inline ProgramOutcome run_program(const ProgramStart &s) {
    ProgramOutcome o;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return o;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return o;
    }
    const int ends[] = {out[0], err[0]};
    const pid_t pid = spawn_program(s, out[1], err[1], ends, 2);
    close(out[1]);
    close(err[1]);
    if (pid > 0 && !collect_outputs(out[0], err[0], o.out, o.err, std::chrono::seconds(60))) {
        o.timed_out = true;
        kill(pid, SIGKILL);
    } else if (pid <= 0) {
        close(out[0]);
        close(err[0]);
    }
    if (pid > 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return o;
}

/// Starts the program without waiting for it: standard output to /dev/null,
/// standard error into the file err_path. Returns its process id (-1 when it
/// could not be started); wait_program collects its status.
inline pid_t start_program(const ProgramStart &s, const std::string &err_path) {
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = out >= 0 && err >= 0 ? spawn_program(s, out, err, nullptr, 0) : -1;
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    return pid;
}

inline int wait_program(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
