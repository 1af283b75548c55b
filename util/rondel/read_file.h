// A file read whole through its descriptor: the one way this tree reads a
// small file (a record, a /proc table) into memory.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

namespace rondel {

/// The whole content of the file at path, read through interruptions, or
/// nullopt with errno set (ENOENT: there is no such file). Reading stops once
/// more than `limit` bytes are in, so a caller that refuses a file by its
/// size never holds much more of it than that.
std::optional<std::string> read_whole_file(const std::string &path,
                                           std::size_t limit = std::numeric_limits<std::size_t>::max());

} // namespace rondel
