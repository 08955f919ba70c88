// Runs the real binary: start on defaults, signals, exit codes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// One child process of the test, with its standard error in a file. The
// destructor kills it by pid if the test did not end it.
class Service {
 public:
  // Starts the binary with `args` in a fresh working directory holding `files`.
  explicit Service(std::vector<std::string> args,
                   std::map<std::string, std::string> files = {}) {
    dir_ = std::filesystem::temp_directory_path() / ("velmorapi-test-" + std::to_string(::getpid()) +
                                                     "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    for (const auto& [name, content] : files) std::ofstream(dir_ / name) << content;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::chdir(dir_.c_str());
      const int fd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      std::string bin = VELMORAPI_BINARY;
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  std::string Stderr() const {
    std::ifstream in(dir_ / "stderr");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool WaitForStderr(const std::string& text, std::chrono::seconds limit = 30s) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (Stderr().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // Exit status, or -1 when it did not end in time.
  int Wait(std::chrono::seconds limit = 30s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  bool Running() {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace

TEST(Process, StartsOnDefaultsIgnoresHangupAndStopsOnTerm) {
  Service s({"-config", "nosuch", "-woc"});
  ASSERT_TRUE(s.WaitForStderr("Try to initialize signals...")) << s.Stderr();
  EXPECT_NE(s.Stderr().find("Configuration file not found"), std::string::npos);
  s.Signal(SIGHUP);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(s.Running());
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0) << s.Stderr();
  EXPECT_NE(s.Stderr().find("We got terminated, shutdown application..."), std::string::npos);
}

TEST(Process, CommandLineExitCodes) {
  const std::pair<std::vector<std::string>, int> cases[] = {{{"-h"}, 0}, {{"-help"}, 0}, {{"-bogus"}, 2}};
  for (const auto& [args, code] : cases) {
    Service s(args);
    EXPECT_EQ(s.Wait(), code) << testing::PrintToString(args);
    EXPECT_NE(s.Stderr().find("Usage of"), std::string::npos);
  }
}

TEST(Process, UnparsableConfigurationIsFatal) {
  Service s({"-config", "broken"}, {{"broken.json", "{ \"log\": "}});
  EXPECT_EQ(s.Wait(), 1);
  EXPECT_NE(s.Stderr().find("Unable to load configuration file"), std::string::npos) << s.Stderr();
  EXPECT_NE(s.Stderr().find("config_name=broken"), std::string::npos);
}

TEST(Process, BadLevelIsFatal) {
  Service s({"-config", "site"}, {{"site.toml", "[log]\nlevel = \"loud\"\n"}});
  EXPECT_EQ(s.Wait(), 1);
  EXPECT_NE(s.Stderr().find("Unable to initialize log system"), std::string::npos) << s.Stderr();
}
