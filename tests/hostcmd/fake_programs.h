#pragma once
// A throw-away directory of small scripts that stand in for host programs,
// and a guard that puts it first on the search path for one test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace velmor::testing {

class FakePrograms {
 public:
  FakePrograms() {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "fakes-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = pattern;
  }
  ~FakePrograms() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // Writes an executable shell script `name` with `body` after the #! line.
  std::string Script(std::string_view name, std::string_view body) const {
    const std::string file = Path(name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
    return file;
  }
  // Writes a plain file.
  std::string File(std::string_view name, std::string_view content) const {
    const std::string file = Path(name);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file;
  }

 private:
  std::string dir_;
};

// Puts a directory first on PATH while it lives.
class PathFirst {
 public:
  explicit PathFirst(const std::string& dir) {
    const char* old = ::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~PathFirst() { ::setenv("PATH", old_.c_str(), 1); }
  PathFirst(const PathFirst&) = delete;
  PathFirst& operator=(const PathFirst&) = delete;

 private:
  std::string old_;
};

}  // namespace velmor::testing
