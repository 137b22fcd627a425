// The image files of the boot tests, in tests/data (made by
// tools/make-test-images.sh), and what their headers say.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "firmware/elf.h"

namespace varix::test {

// The path of an image; VARIX_TEST_DATA names the directory when set.
inline std::string BootImage(const std::string& name) {
  const char* data = std::getenv("VARIX_TEST_DATA");
  const std::filesystem::path directory =
      data != nullptr ? std::filesystem::path(data)
                      : std::filesystem::path(__FILE__).parent_path().parent_path() / "data";
  return directory / name;
}

// The program headers of an image's bytes.
inline std::vector<firmware::Elf32_Phdr> ProgramHeaders(const std::string& image) {
  firmware::Elf32_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof eh);
  std::vector<firmware::Elf32_Phdr> ph(eh.e_phnum);
  std::memcpy(ph.data(), image.data() + eh.e_phoff, ph.size() * sizeof(firmware::Elf32_Phdr));
  return ph;
}

}  // namespace varix::test
