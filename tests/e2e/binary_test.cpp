// The built binary's ELF headers: how it is linked and the hardening that
// the link gives it. A change of link flags loses these without any other
// test noticing, since the program behaves the same.

#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sorrelkin::testing {
namespace {

struct ElfFacts {
  Elf64_Half type = ET_NONE;
  bool interpreter = false;
  bool relro = false;
  bool executable_stack = true;
  bool bind_now = false;
  std::size_t needed = 0;
};

template <class T>
T read_at(const std::string& bytes, std::size_t offset) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

ElfFacts elf_facts(const std::string& bytes) {
  ElfFacts facts;
  const auto header = read_at<Elf64_Ehdr>(bytes, 0);
  facts.type = header.e_type;
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    const auto ph = read_at<Elf64_Phdr>(bytes, header.e_phoff + i * header.e_phentsize);
    switch (ph.p_type) {
      case PT_INTERP:
        facts.interpreter = true;
        break;
      case PT_GNU_RELRO:
        facts.relro = true;
        break;
      case PT_GNU_STACK:
        facts.executable_stack = (ph.p_flags & PF_X) != 0;
        break;
      case PT_DYNAMIC:
        for (std::size_t at = ph.p_offset; at + sizeof(Elf64_Dyn) <= ph.p_offset + ph.p_filesz;
             at += sizeof(Elf64_Dyn)) {
          const auto dyn = read_at<Elf64_Dyn>(bytes, at);
          if (dyn.d_tag == DT_NEEDED) ++facts.needed;
          if (dyn.d_tag == DT_FLAGS && (dyn.d_un.d_val & DF_BIND_NOW) != 0) facts.bind_now = true;
          if (dyn.d_tag == DT_FLAGS_1 && (dyn.d_un.d_val & DF_1_NOW) != 0) facts.bind_now = true;
        }
        break;
      default:
        break;
    }
  }
  return facts;
}

TEST(Binary, PositionIndependentWithFullRelroAndStaticOutsideSanitizerBuilds) {
  std::ifstream file(SORRELKIN_BINARY, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  ASSERT_GT(bytes.size(), sizeof(Elf64_Ehdr));
  ASSERT_EQ(bytes.compare(0, SELFMAG, ELFMAG), 0);
  const ElfFacts facts = elf_facts(bytes);
  EXPECT_EQ(facts.type, ET_DYN) << "not position independent";
  EXPECT_TRUE(facts.relro);
  EXPECT_TRUE(facts.bind_now);
  EXPECT_FALSE(facts.executable_stack);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtimes are shared libraries loaded by the dynamic loader.
  EXPECT_TRUE(facts.interpreter);
#else
  // A static PIE: no loader and no shared library (ldd: "statically linked").
  EXPECT_FALSE(facts.interpreter);
  EXPECT_EQ(facts.needed, 0u);
#endif
}

}  // namespace
}  // namespace sorrelkin::testing
