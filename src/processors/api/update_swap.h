#pragma once
// Putting an update's trees and unit file in place so that a failure at any
// later step puts the previous ones back: everything is written beside its
// live place first and moved in by rename.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "verrors/verrors.h"

namespace velmor::processors::api {

// Undo steps, run newest first when it goes out of scope unless Keep was
// called; Keep runs the steps meant for success instead.
class Rollback {
 public:
  Rollback() = default;
  ~Rollback();
  Rollback(const Rollback&) = delete;
  Rollback& operator=(const Rollback&) = delete;

  void Undo(std::function<void()> step) { undo_.push_back(std::move(step)); }
  void OnSuccess(std::function<void()> step) { success_.push_back(std::move(step)); }
  void Keep();

 private:
  std::vector<std::function<void()>> undo_;
  std::vector<std::function<void()>> success_;
  bool kept_ = false;
};

// A copy of a tree beside the live one (<parent>/.<name>.new-*). Swap
// exchanges the two names; whatever is left under the staged names (the new
// tree when not swapped, the previous one after) is removed with this object
// unless Previous() was moved away.
class StagedTree {
 public:
  static verrors::Result<std::unique_ptr<StagedTree>> Stage(const std::string& from,
                                                            const std::string& live);
  ~StagedTree();
  StagedTree(const StagedTree&) = delete;
  StagedTree& operator=(const StagedTree&) = delete;

  // Puts the new tree at the live name; the rollback swaps back.
  verrors::Error Swap(Rollback& rollback);
  // Where the previous tree is after Swap; "" when there was none.
  const std::string& Previous() const { return previous_; }

 private:
  StagedTree(std::string live, std::string staged)
      : live_(std::move(live)), staged_(std::move(staged)) {}
  std::string live_;
  std::string staged_;
  std::string aside_;  // the previous tree, where exchanging names is not supported
  std::string previous_;
};

// A file written beside the live one (synced), renamed over it by Install;
// the previous file is kept under a hard link until the rollback is done
// with it. Where the directory is not the service's (the packaged unit lies
// in root's /etc/systemd/system, only the file is the service's), the file
// is rewritten in place instead and its previous content written back on
// rollback.
class StagedFile {
 public:
  static verrors::Result<std::unique_ptr<StagedFile>> Stage(const std::string& from,
                                                            const std::string& live);
  // The in-place form, which Stage falls back to.
  static verrors::Result<std::unique_ptr<StagedFile>> StageInPlace(const std::string& from,
                                                                   const std::string& live);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  verrors::Error Install(Rollback& rollback);

 private:
  StagedFile(std::string live, std::string staged)
      : live_(std::move(live)), staged_(std::move(staged)) {}
  verrors::Error InstallInPlace(Rollback& rollback);
  std::string live_;
  std::string staged_;    // "" in place
  std::string content_;   // in place: the new content
  std::string previous_;  // hard link to the file it replaced
};

}  // namespace velmor::processors::api
