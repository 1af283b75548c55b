// The favorites file: varo favorites show, add, remove.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <varo/lib.h>

namespace cli {

int run_favorites_show(const std::string &path);
int run_favorites_add(const std::string &path, const std::string &channels, const std::string &number);
/// Removes the favorite at position, only if its program is called
/// expected_name when that is given.
int run_favorites_remove(const std::string &path, const std::string &position, const std::string &expected_name = "");

/// The list in order; positions count from 1.
nlohmann::json favorites_json(const std::vector<FAVORITE_STRUCTURE> &favorites);
std::string favorites_text(const std::vector<FAVORITE_STRUCTURE> &favorites);

} // namespace cli
