// Helpers shared by the tests: scoped environment variables, temporary
// files, and the records that message boxes and beeps leave in VARIX_MSGBOX.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varix::test {

// Sets (or, with nullopt, unsets) an environment variable for a scope and
// restores the previous value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to the file `name` (which may name subdirectories,
  // created as needed) and returns the file's path.
  std::string write(const std::string& name, std::string_view content) const;

 private:
  std::string path_;
};

// One record of the VARIX_MSGBOX file.
struct MsgRecord {
  std::string kind;  // "box" or "beep"
  std::string caption;
  std::string text;
  bool operator==(const MsgRecord&) const = default;
};

// Points VARIX_MSGBOX at a fresh file for a scope and reads its records.
class MsgBoxCapture {
 public:
  MsgBoxCapture();
  std::vector<MsgRecord> records() const;

 private:
  TempDir dir_;
  std::string path_;
  ScopedEnv env_;
};

std::string ReadFile(const std::string& path);

}  // namespace varix::test
