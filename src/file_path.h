// The executable's directory, made once at process start, and the file paths
// of the units made from it.
//
// Invariant: once made, the executable directory never changes; every unit's
// file path is built from that one text.
#pragma once

#include <string_view>

#include "runtime/object.h"
#include "runtime/text.h"

namespace app {

// Reads the link whole (the process start's is "/proc/self/exe"), resolves
// every link in the path it names, takes the directory part and decodes it as
// UTF-8. An unreadable or unresolvable link aborts after one line on standard
// error that names the path and the system's error; a directory that cannot
// be decoded reports the error, then aborts. Later calls do nothing.
void make_executable_directory(const char* link = "/proc/self/exe");
rt::Text& executable_directory();

// Everything before the last "/" ("/" itself for a file in the root; empty
// when there is no "/").
std::string_view directory_part(std::string_view path);
// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view s);

// The directory, "/" and the file name; the bare name for an empty directory.
rt::Ref<rt::Text> make_file_path(std::string_view directory, std::string_view file_name);

}  // namespace app
