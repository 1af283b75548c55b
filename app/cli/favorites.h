// The favorites file: varo favorites show, add, remove.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <varo/lib.h>

namespace cli {

int run_favorites_show(const std::string &path);
int run_favorites_add(const std::string &path, const std::string &channels, const std::string &number);
int run_favorites_remove(const std::string &path, const std::string &position);

/// The list in order; positions count from 1.
nlohmann::json favorites_json(const std::vector<FAVORITE_STRUCTURE> &favorites);
std::string favorites_text(const std::vector<FAVORITE_STRUCTURE> &favorites);

} // namespace cli
