// The bytes of an executable file, with the places of its symbols, so a test
// can change what the program itself laid out in a copy of it and run the copy.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace test {

class ExecutableImage {
 public:
  // Reads the ELF file at `path`; `loaded()` is false when it cannot.
  explicit ExecutableImage(const std::string& path);
  bool loaded() const { return !bytes_.empty(); }

  // The file bytes of the first defined data symbol whose name contains
  // `part` (names as the linker holds them, mangled), with its offset in the
  // file; nothing when there is none or it lies in no part of the file.
  struct Symbol {
    std::size_t offset;
    std::size_t size;
  };
  std::optional<Symbol> find_symbol(std::string_view part) const;

  std::string& bytes() { return bytes_; }
  // Writes the bytes as an executable file at `path`; false when it cannot.
  bool write_executable(const std::string& path) const;

 private:
  std::string bytes_;
};

}  // namespace test
