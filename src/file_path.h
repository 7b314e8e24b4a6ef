// The executable's directory, made once at process start, and the file paths
// of the units made from it.
#pragma once

#include <string_view>

#include "runtime/object.h"
#include "runtime/text.h"

namespace app {

// Reads "/proc/self/exe" whole, resolves every link, takes the directory part
// and decodes it as UTF-8. An unreadable or unresolvable link aborts; a
// directory that cannot be decoded reports the error, then aborts.
void make_executable_directory();
rt::Text& executable_directory();

// Everything before the last "/" ("/" itself for a file in the root; empty
// when there is no "/").
std::string_view directory_part(std::string_view path);
// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view s);

// The directory, "/" and the file name; the bare name for an empty directory.
rt::Ref<rt::Text> make_file_path(std::string_view directory, std::string_view file_name);

}  // namespace app
