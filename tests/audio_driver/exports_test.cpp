// The plug-in library exposes its factory and nothing else: any other exported symbol could clash
// with the server's or another plug-in's code.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Collects the names a 64-bit ELF library defines for other modules. An unreadable or non-ELF file
// gives an empty list, which fails the comparison in the test instead of passing as a library with
// no extra exports.
std::vector<std::string> defined_dynamic_symbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  // The size test comes first so that memcmp and the header read stay inside the buffer.
  if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) return names;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    // For a dynamic symbol table, sh_link is the index of its string table, and st_name is an
    // offset into that table.
    const Elf64_Shdr& strtab = sections[sections[i].sh_link];
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(file.data() + sections[i].sh_offset);
    const size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    for (size_t k = 0; k < count; ++k) {
      const unsigned bind = ELF64_ST_BIND(syms[k].st_info);
      // Undefined symbols are imports from other libraries, not exports.
      if (syms[k].st_shndx == SHN_UNDEF || syms[k].st_name == 0) continue;
      if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
      names.emplace_back(file.data() + strtab.sh_offset + syms[k].st_name);
    }
  }
  return names;
}

TEST(MicrophoneLibrary, ExportsOnlyItsFactory) {
  const std::string library = std::string(OV_MICROPHONE_BUNDLE) + "/Contents/Linux/OrvennaMicrophone.so";
  EXPECT_EQ(defined_dynamic_symbols(library), std::vector<std::string>{"Loopwell_Create"});
}

}  // namespace
