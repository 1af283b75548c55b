// A file replaced whole: the new content goes to a new file beside the
// target, which is renamed over it once complete, so that a reader sees the
// old file or the new one and never a part. The one way this tree writes a
// file that someone else may be reading.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace rondel {

/// The mode the new file gets.
struct FileMode {
    enum class Rule { of_target, fresh, fixed, of_target_or } rule = Rule::of_target;
    mode_t mode = 0;

    /// The target's mode when it exists, else a new file's (see fresh()).
    static FileMode of_target() { return {Rule::of_target, 0}; }
    /// What open(2) gives a new file: 0666 less the umask.
    static FileMode fresh() { return {Rule::fresh, 0}; }
    /// This mode, whatever the umask (0644: readable by collectors running as other users).
    static FileMode fixed(mode_t mode) { return {Rule::fixed, mode}; }
    /// The target's mode when it exists (an operator may have set it), else
    /// this mode whatever the umask.
    static FileMode of_target_or(mode_t mode) { return {Rule::of_target_or, mode}; }
};

/// Whether the new content reaches the disk (fsync) before the rename: a
/// record that must survive a power cut; not a file rewritten every few seconds.
enum class Durability { buffered, synced };

/// Where replacing a file stopped, with the errno of that step.
struct ReplaceFailure {
    enum class Step { none, create, mode, write, sync, rename } step = Step::none;
    int error = 0;

    explicit operator bool() const { return step != Step::none; }
    /// "cannot write it (No space left on device)": the step and the reason, the
    /// file named by its caller; "" when nothing failed.
    std::string text() const;
};

/// A new file beside a target (TARGET.XXXXXX, with the mode asked for) that
/// takes the target's place at commit(), and is removed unless committed. The
/// content goes through write(), or by name to path() for writers that open
/// files themselves.
class ReplacementFile {
  public:
    ReplacementFile(std::string target, FileMode mode);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile &) = delete;
    ReplacementFile &operator=(const ReplacementFile &) = delete;

    /// Why the new file could not be made (create or mode); nothing failed otherwise.
    const ReplaceFailure &failure() const { return failure_; }
    /// The new file's name, "" when it could not be made.
    const std::string &path() const { return path_; }
    /// Appends text to the new file.
    ReplaceFailure write(std::string_view text);
    /// Syncs the new file when asked (whoever wrote it) and renames it over
    /// the target. After a failure the new file is removed and the target is as it was.
    ReplaceFailure commit(Durability durability);

  private:
    std::string target_, path_;
    int fd_ = -1;
    bool committed_ = false;
    ReplaceFailure failure_;
};

/// Replaces path with text: whole or as it was.
ReplaceFailure replace_file(const std::string &path, std::string_view text, FileMode mode, Durability durability);

} // namespace rondel
