/*
 * Binds the build-time macro values to the banner constants declared in the header.
 */
#include "cmd/velmorapi/version.h"

namespace velmor::cmd {

const std::string_view kVersion = VELMOR_VERSION;
const std::string_view kGitCommit = VELMOR_GIT_COMMIT;
const std::string_view kGitBranch = VELMOR_GIT_BRANCH;
const std::string_view kBuildDate = VELMOR_BUILD_DATE;

}  // namespace velmor::cmd
