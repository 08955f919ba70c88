// velmorsim: converters with rings of simulated detectors, for running and
// testing the service without hardware. See --help.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "velmorsim/config.h"
#include "velmorsim/simulator.h"

int main(int argc, char** argv) {
  using namespace velmor::sim;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto cfg = ParseCommandLine(args);
  if (!cfg) {
    std::fprintf(stderr, "velmorsim: %s\n", cfg.error().c_str());
    return 2;
  }
  if (cfg->help) {
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  }
  // Block the stop signals before any worker starts, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Hundreds of rings hold two listeners and two connections each.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  auto sim = Simulator::Start(*cfg);
  if (!sim) {
    std::fprintf(stderr, "velmorsim: %s\n", sim.error().c_str());
    return 1;
  }
  std::printf("%s\n", (*sim)->ReadyLine().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  (*sim)->Stop();
  std::fprintf(stderr, "velmorsim: stopped by signal %d\n", sig);
  return 0;
}
