// A stand-in for rondel holding the card: a child process named as the
// daemon ("rondel" unless told) that takes the hold lock in a state directory
// and keeps it until it is killed (kill -9: no clean-up of any kind).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "card_hold.h"

struct FakeDaemon {
    pid_t pid = -1;

    explicit FakeDaemon(const std::string &state_dir, const char *name = "rondel") {
        int ready[2];
        EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_NAME, name, 0, 0, 0);
            const rondel::state::HoldAttempt hold = rondel::state::take_hold(state_dir);
            const char said = hold.fd.valid() ? 'y' : 'n';
            if (write(ready[1], &said, 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(ready[1]);
        char said = 0;
        // The answer comes once the hold is taken: no wait on time.
        EXPECT_EQ(read(ready[0], &said, 1), 1);
        close(ready[0]);
        EXPECT_EQ(said, 'y') << "the stand-in took the hold in " << state_dir;
    }
    FakeDaemon(const FakeDaemon &) = delete;
    FakeDaemon &operator=(const FakeDaemon &) = delete;
    ~FakeDaemon() { end(); }

    void end() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};
