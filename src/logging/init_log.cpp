/*
 * Applies the log settings. It sets the main level first and the HTTP level second, and returns
 * early on a level that does not parse. Only after both succeed does it attach a syslog sink,
 * either local or "host:port/udp|tcp".
 */
#include "logging/init_log.h"

#include "logging/registry.h"
#include "logging/syslog_hook.h"

namespace velmor::logging {

verrors::Error InitLog(Logger& http, const LogSettings& settings) {
  auto level = ParseLevel(settings.level);
  if (!level) return level.error();
  Main().SetLevel(*level);
  auto http_level = ParseLevel(settings.http_level);
  if (!http_level) return http_level.error();
  http.SetLevel(*http_level);

  const std::string& syslog = settings.syslog;
  if (syslog.empty()) return {};
  if (syslog == "local") return SyslogEnable("", "");
  const auto slash = syslog.find('/');
  // Needs exactly one slash. For example, "loghost:514/udp" splits into the address "loghost:514"
  // and the network "udp".
  if (slash != std::string::npos && syslog.find('/', slash + 1) == std::string::npos) {
    const std::string network = syslog.substr(slash + 1);
    if (network == "udp" || network == "tcp") {
      if (auto err = SyslogEnable(network, syslog.substr(0, slash))) Main().Fatal(err.String());
      return {};
    }
  }
  Main().Fatal("[log]syslog can be either 'local' or 'host:port/protocol'");
}

}  // namespace velmor::logging
