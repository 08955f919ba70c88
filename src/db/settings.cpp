/*
 * Returns the DSN's keyword pairs with client_encoding forced to UTF8. Keepalive and TCP user
 * time-out defaults are appended only for keys the DSN lacks, and a fallback application name is
 * appended last.
 */
#include "db/settings.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace velmor::db {
namespace {

struct Default {
  std::string_view key, value;
};

constexpr std::array<Default, 5> kTcpDefaults = {{
    {"keepalives", "1"},
    {"keepalives_idle", "30"},
    {"keepalives_interval", "10"},
    {"keepalives_count", "3"},
    {"tcp_user_timeout", "30000"},  // milliseconds
}};

}  // namespace

ConnParams WithConnectionSettings(ConnParams params) {
  const auto has = [&](std::string_view key) {
    return std::ranges::any_of(params, [&](const auto& p) { return p.first == key; });
  };
  // Erasing every client_encoding pair before appending leaves exactly one, whatever the DSN held.
  std::erase_if(params, [](const auto& p) { return p.first == "client_encoding"; });
  params.emplace_back("client_encoding", "UTF8");
  for (const auto& d : kTcpDefaults) {
    if (!has(d.key)) params.emplace_back(std::string(d.key), std::string(d.value));
  }
  params.emplace_back("fallback_application_name", "velmorapi");
  return params;
}

}  // namespace velmor::db
