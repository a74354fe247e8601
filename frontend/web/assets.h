// The page's files, built into the program (cmake/embed_files.cmake): the
// server answers from these only and never opens a path a URL names.
#pragma once

#include <string_view>
#include <vector>

namespace web {

struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view bytes;
};

const std::vector<Asset>& assets();

}  // namespace web
