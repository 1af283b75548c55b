// The daemon's version comes from the project's, as the build gives it: in
// the answer to --version and in the banner of every run.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Ended {
    std::string out;
    int status = -1; // the exit status; -1 when the program did not exit
};

// Runs the daemon's executable under the name argv0 with args, in an empty
// environment: no simulated card anywhere.
Ended run_daemon(std::string argv0, std::vector<std::string> args) {
    Ended run;
    int out[2];
    if (pipe(out) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::vector<char *> argv{argv0.data()};
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char *envp[] = {nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, RONDEL_EXE, &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char buffer[512];
    for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;)
        run.out.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

// The version the top CMakeLists.txt declares for the project.
std::string declared_version() {
    std::ifstream in(std::string(RONDEL_SOURCE_DIR) + "/CMakeLists.txt");
    std::stringstream text;
    text << in.rdbuf();
    std::smatch m;
    const std::string s = text.str();
    return std::regex_search(s, m, std::regex(R"(project\(rondel VERSION ([0-9.]+))")) ? m[1].str() : "";
}

TEST(DaemonVersion, IsTheProjectsAsTheBuildGivesIt) {
    EXPECT_EQ(declared_version(), RONDEL_VERSION);

    char pattern[] = "/tmp/rondel-version-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const struct {
        const char *name;
        std::string argv0;
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {"--version", RONDEL_EXE, {"--version"}, "rondel " RONDEL_VERSION "\n", 0},
        {"-V", RONDEL_EXE, {"-V"}, "rondel " RONDEL_VERSION "\n", 0},
        {"--version after an option it takes",
         RONDEL_EXE,
         {"--retune-after", "60", "--version"},
         "rondel " RONDEL_VERSION "\n",
         0},
        // Started from a directory without Rondel.ini: the banner, then the
        // end before the card.
        {"the banner",
         dir + "/rondel",
         {},
         "Rondel V." RONDEL_VERSION " started.\nCannot open " + dir + "/Rondel.ini\n",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Ended run = run_daemon(c.argv0, c.args);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, c.status);
    }
    rmdir(dir.c_str());
}

} // namespace
