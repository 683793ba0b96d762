// Paths of the files the host writes, taken apart and compared as text, and the folders on the way
// to them made.
#pragma once

#include <string>
#include <string_view>

// Everything up to and including the last ':', '/' or '\', "" when there is none.
std::string path_dir_file(std::string_view path);
// Creates every missing folder on the way to the file `path`.
void make_path(const char* path);

namespace qap::host {

// Whether two paths name the same file once made absolute and normalised (no file is consulted).
bool same_path(const std::string& a, const std::string& b);

}  // namespace qap::host
