#pragma once
// Stopping and starting the project's own test cluster (scripts/pg.sh), for
// the programs that test a database outage. CTest runs those alone.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace velmor::testing {

inline std::string PgScript() {
  const char* source = std::getenv("VELMOR_SOURCE_DIR");
  return source ? std::string(source) + "/scripts/pg.sh" : "";
}

// Runs "scripts/pg.sh <command>" and gives its exit status.
inline int RunPg(const std::string& command) {
  return std::system(("bash " + PgScript() + " " + command + " >/dev/null 2>&1").c_str());
}

// True when VELMOR_TEST_DSN names the cluster that scripts/pg.sh runs, so
// stopping it stops the server under test and nobody else's.
inline bool OwnCluster() {
  if (PgScript().empty()) return false;
  const std::string cmd = "bash " + PgScript() + " dsn";
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) return false;
  char buf[512] = {};
  const bool read = std::fgets(buf, sizeof buf, out) != nullptr;
  ::pclose(out);
  std::string dsn = read ? buf : "";
  while (!dsn.empty() && dsn.back() == '\n') dsn.pop_back();
  const char* env = std::getenv("VELMOR_TEST_DSN");
  return env && dsn == env;
}

}  // namespace velmor::testing
