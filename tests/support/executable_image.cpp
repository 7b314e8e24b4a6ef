#include "support/executable_image.h"

#include <elf.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace test {
namespace {

template <class T>
bool read_at(const std::string& bytes, std::size_t offset, T& out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return true;
}

}  // namespace

ExecutableImage::ExecutableImage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  Elf64_Ehdr header;
  if (!read_at(bytes_, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64) {
    bytes_.clear();
  }
}

std::optional<ExecutableImage::Symbol> ExecutableImage::find_symbol(std::string_view part) const {
  Elf64_Ehdr header;
  if (!read_at(bytes_, 0, header)) return std::nullopt;
  auto section = [&](std::size_t k, Elf64_Shdr& out) {
    return k < header.e_shnum && read_at(bytes_, header.e_shoff + k * sizeof(Elf64_Shdr), out);
  };
  for (std::size_t k = 0; k < header.e_shnum; ++k) {
    Elf64_Shdr symbols, names;
    if (!section(k, symbols) || symbols.sh_type != SHT_SYMTAB || !section(symbols.sh_link, names)) continue;
    for (std::size_t at = symbols.sh_offset; at + sizeof(Elf64_Sym) <= symbols.sh_offset + symbols.sh_size;
         at += sizeof(Elf64_Sym)) {
      Elf64_Sym s;
      Elf64_Shdr home;
      if (!read_at(bytes_, at, s) || ELF64_ST_TYPE(s.st_info) != STT_OBJECT || !section(s.st_shndx, home) ||
          home.sh_type == SHT_NOBITS || s.st_name >= names.sh_size) {
        continue;
      }
      const char* name = bytes_.data() + names.sh_offset + s.st_name;
      if (std::string_view(name, strnlen(name, names.sh_size - s.st_name)).find(part) ==
          std::string_view::npos) {
        continue;
      }
      std::size_t offset = home.sh_offset + (s.st_value - home.sh_addr);
      if (s.st_value < home.sh_addr || offset + s.st_size > bytes_.size()) return std::nullopt;
      return Symbol{offset, s.st_size};
    }
  }
  return std::nullopt;
}

bool ExecutableImage::write_executable(const std::string& path) const {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
    if (!out) return false;
  }
  return chmod(path.c_str(), 0700) == 0;
}

}  // namespace test
