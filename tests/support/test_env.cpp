/*
 * Gives tests process state that undoes itself: environment variables are put back and directories
 * deleted when their objects go. The message-box capture combines both, so its directory exists
 * before the variable names a file in it, and the variable is restored before the directory is
 * removed.
 */
#include "test_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace varix::test {

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied into a string at once, because the setenv below may invalidate getenv's pointer.
  if (const char* old = std::getenv(name)) previous_ = old;
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (previous_)
    setenv(name_.c_str(), previous_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "varix-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, std::string_view content) const {
  const std::string path = file(name);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as empty, so a capture without messages yields no records.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

MsgBoxCapture::MsgBoxCapture()
    : path_(dir_.file("msgbox")), env_("VARIX_MSGBOX", path_) {}

std::vector<MsgRecord> MsgBoxCapture::records() const {
  const std::string data = ReadFile(path_);
  std::vector<std::string> fields;
  size_t start = 0;
  // A field counts only once its NUL is there; an unterminated tail is dropped.
  for (size_t nul; (nul = data.find('\0', start)) != std::string::npos; start = nul + 1)
    fields.push_back(data.substr(start, nul - start));
  std::vector<MsgRecord> out;
  for (size_t i = 0; i + 2 < fields.size(); i += 3) out.push_back({fields[i], fields[i + 1], fields[i + 2]});
  return out;
}

}  // namespace varix::test
