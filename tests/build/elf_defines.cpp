// vz-elf-defines SYMBOL PROGRAM...: for each program (a 64-bit ELF file),
// prints "defined PROGRAM" or "undefined PROGRAM" as its symbol tables do or
// do not define SYMBOL, or "unreadable PROGRAM". It reads only the symbol
// and string tables of the mapped file, where `nm` lists every symbol of
// programs of several hundred megabytes.

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

struct Mapped {
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
};

std::optional<Mapped> map_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  void* data = MAP_FAILED;
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    data = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ::close(fd);
  if (data == MAP_FAILED) return std::nullopt;
  return Mapped{static_cast<const unsigned char*>(data), static_cast<std::size_t>(info.st_size)};
}

bool within(const Mapped& file, std::uint64_t offset, std::uint64_t length) {
  return offset <= file.size && length <= file.size - offset;
}

// Whether the symbol table in `table` (its strings in the section it links
// to) defines `symbol`; nullopt when the tables do not fit the file.
std::optional<bool> table_defines(const Mapped& file, const Elf64_Shdr* sections, std::size_t count,
                                  const Elf64_Shdr& table, std::string_view symbol) {
  if (table.sh_link >= count || table.sh_entsize != sizeof(Elf64_Sym)) return std::nullopt;
  const Elf64_Shdr& strings = sections[table.sh_link];
  if (!within(file, table.sh_offset, table.sh_size) || !within(file, strings.sh_offset, strings.sh_size)) {
    return std::nullopt;
  }
  const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file.bytes + table.sh_offset);
  const char* names = reinterpret_cast<const char*>(file.bytes + strings.sh_offset);
  for (std::size_t at = 0; at < table.sh_size / sizeof(Elf64_Sym); ++at) {
    const Elf64_Sym& entry = symbols[at];
    if (entry.st_shndx == SHN_UNDEF || entry.st_name >= strings.sh_size) continue;
    const std::size_t room = strings.sh_size - entry.st_name;
    if (room > symbol.size() && std::memcmp(names + entry.st_name, symbol.data(), symbol.size()) == 0 &&
        names[entry.st_name + symbol.size()] == '\0') {
      return true;
    }
  }
  return false;
}

std::optional<bool> defines(const Mapped& file, std::string_view symbol) {
  if (file.size < sizeof(Elf64_Ehdr) || std::memcmp(file.bytes, ELFMAG, SELFMAG) != 0 ||
      file.bytes[EI_CLASS] != ELFCLASS64) {
    return std::nullopt;
  }
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(file.bytes);
  if (header->e_shentsize != sizeof(Elf64_Shdr) ||
      !within(file, header->e_shoff, std::uint64_t{header->e_shnum} * sizeof(Elf64_Shdr))) {
    return std::nullopt;
  }
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.bytes + header->e_shoff);
  for (std::size_t at = 0; at < header->e_shnum; ++at) {
    if (sections[at].sh_type != SHT_SYMTAB && sections[at].sh_type != SHT_DYNSYM) continue;
    const auto found = table_defines(file, sections, header->e_shnum, sections[at], symbol);
    if (!found) return std::nullopt;
    if (*found) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vz-elf-defines SYMBOL PROGRAM...\n");
    return 2;
  }
  const std::string_view symbol = argv[1];
  for (int at = 2; at < argc; ++at) {
    const auto file = map_file(argv[at]);
    const auto found = file ? defines(*file, symbol) : std::nullopt;
    std::printf("%s %s\n", !found ? "unreadable" : *found ? "defined" : "undefined", argv[at]);
    if (file) ::munmap(const_cast<unsigned char*>(file->bytes), file->size);
  }
  return 0;
}
