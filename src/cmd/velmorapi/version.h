#pragma once
// Build-time constants shown in the start-up banner.
#include <string_view>

namespace velmor::cmd {

inline constexpr std::string_view kVersion = VELMOR_VERSION;
inline constexpr std::string_view kGitCommit = VELMOR_GIT_COMMIT;
inline constexpr std::string_view kGitBranch = VELMOR_GIT_BRANCH;
inline constexpr std::string_view kBuildDate = VELMOR_BUILD_DATE;

}  // namespace velmor::cmd
