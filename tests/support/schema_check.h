// JSON outputs checked against their schemas in schema/ by the Debian-packaged
// validator (python3-jsonschema). One validator process serves a whole test
// program: Python starts once, not once per document.
//
//   EXPECT_SCHEMA(out, "varo-status");                      // every line of out, one document each
//   EXPECT_SCHEMA_DOCUMENT(out, "ovexsim-status");          // out is one document
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

extern char **environ;

namespace schema_check {

class Validator {
  public:
    static Validator &instance() {
        static Validator v;
        return v;
    }
    Validator(const Validator &) = delete;
    Validator &operator=(const Validator &) = delete;

    /// "ok", or what is wrong with the document.
    std::string check(const std::string &schema, const std::string &document) {
        if (!to_ || !from_) return "the schema validator did not start: " + start_error_;
        std::string request = schema + '\t' + document;
        for (char &c : request)
            if (c == '\n') c = ' ';
        request += '\n';
        if (std::fputs(request.c_str(), to_.get()) < 0 || std::fflush(to_.get()) != 0)
            return "the schema validator ended";
        std::string answer;
        for (int c; (c = std::fgetc(from_.get())) != EOF && c != '\n';) answer += char(c);
        return answer.empty() ? "the schema validator gave no answer" : answer;
    }

  private:
    struct Close {
        void operator()(std::FILE *f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Close> to_, from_;
    pid_t pid_ = -1;
    std::string start_error_;

    Validator() {
        std::signal(SIGPIPE, SIG_IGN); // a validator that ended is reported, not fatal
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        const std::string script = RONDEL_SOURCE_DIR "/tests/support/validate_json.py";
        const std::string schemas = RONDEL_SOURCE_DIR "/schema";
        const char *argv[] = {"/usr/bin/python3", "-I", script.c_str(), schemas.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char *const *>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (spawned != 0) {
            start_error_ = std::string("/usr/bin/python3: ") + std::strerror(spawned);
            close(in[1]);
            close(out[0]);
            pid_ = -1;
            return;
        }
        to_.reset(fdopen(in[1], "w"));
        from_.reset(fdopen(out[0], "r"));
    }
    ~Validator() {
        to_.reset(); // end of input ends the validator
        from_.reset();
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
};

/// Every non-empty line of text is one JSON document valid under schema/<schema>.schema.json;
/// or, with whole, the text is one document over any number of lines.
inline ::testing::AssertionResult matches_schema(const std::string &text, const std::string &schema,
                                                 bool whole = false) {
    if (whole) {
        const std::string verdict = Validator::instance().check(schema, text);
        if (verdict == "ok") return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << schema << ": " << verdict << "\n  " << text;
    }
    std::istringstream lines(text);
    int documents = 0, n = 0;
    for (std::string line; std::getline(lines, line);) {
        ++n;
        if (line.empty()) continue;
        ++documents;
        const std::string verdict = Validator::instance().check(schema, line);
        if (verdict != "ok")
            return ::testing::AssertionFailure() << schema << ", line " << n << ": " << verdict << "\n  " << line;
    }
    if (documents == 0) return ::testing::AssertionFailure() << schema << ": no JSON document in the output";
    return ::testing::AssertionSuccess();
}

} // namespace schema_check

#define EXPECT_SCHEMA(text, schema) EXPECT_TRUE(::schema_check::matches_schema((text), (schema)))
#define EXPECT_SCHEMA_DOCUMENT(text, schema) EXPECT_TRUE(::schema_check::matches_schema((text), (schema), true))
