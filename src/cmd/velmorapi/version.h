#pragma once
// Build-time constants shown in the start-up banner. They live in one small
// file of their own, the only one rebuilt when the configure date changes.
#include <string_view>

namespace velmor::cmd {

extern const std::string_view kVersion;
extern const std::string_view kGitCommit;
extern const std::string_view kGitBranch;
extern const std::string_view kBuildDate;

}  // namespace velmor::cmd
