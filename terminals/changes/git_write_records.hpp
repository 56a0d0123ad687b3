#pragma once

// Which git writes of ours were cut short, so that a lock one of them left
// can be told from anyone else's.
//
// git dies with the program (the reaper gives it the parent-death signal),
// so a kill during a commit leaves the repository's index lock behind, and
// every later write fails on it. Before each write step the changes service
// records the step in a private file of the program's data, one per lock
// ("<folder>/<SHA-256 of the lock's path>", 0600 in a 0700 folder, written
// whole and flushed before git starts): the step's id, the lock's path,
// when the step started and its time limit. The step removes its record
// once git has ended, however it ended. A record that outlives its step
// (no step of this run has its id) marks a write that was cut short; it
// stays across restarts until the next write on that lock looks at it.
//
// Before a write that takes the index lock, a lock in place is ours to
// remove only when all of these hold: the record of a step cut short names
// it; it is this user's regular file, made while that step could run (from
// its start to its time limit, with slack for the file system's coarse
// clock); and no git process of this user works in the repository. It is
// then removed, with its record, and the write goes on. Any other lock is
// anyone else's and stays: the write stops with a sentence naming it.
//
// A handle: copies share the folder and this run's steps. Any thread; the
// file-system work is small and runs on the caller's thread.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "libs/core/uuid.hpp"

namespace vz::terminals::changes {

class GitWriteRecords {
 public:
  // Records kept in `folder`, made (0700) on first use.
  explicit GitWriteRecords(std::filesystem::path folder);

  struct Shared;

  // A step under way; its record goes when this is dropped, unless a later
  // step on the same lock has replaced it.
  class Step {
   public:
    Step(std::shared_ptr<Shared> shared, core::Uuid id, std::filesystem::path record)
        : shared_(std::move(shared)), id_(id), record_(std::move(record)) {}
    Step(Step&& other) noexcept = default;
    Step& operator=(Step&&) = delete;
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step();

   private:
    std::shared_ptr<Shared> shared_;
    core::Uuid id_;
    std::filesystem::path record_;
  };

  // Records a step that may take `lock` (absolute) for at most `limit`;
  // none when the record cannot be written (the step still runs, and a lock
  // it leaves is then anyone's).
  std::optional<Step> begin(const std::filesystem::path& lock, std::chrono::steady_clock::duration limit) const;

  enum class Lock : std::uint8_t {
    Free,     // no lock in place
    Cleared,  // an interrupted step of ours left it; it is gone now
    Held,     // anyone else's, or not provably ours: it stays
  };
  // What stands at `lock` before a write in the repository whose work tree
  // is `top`.
  Lock clear_interrupted(const std::filesystem::path& lock, const std::filesystem::path& top) const;

 private:
  std::shared_ptr<Shared> shared_;
};

// Whether a git process of this user runs with its working folder in
// `first` or `second`, or below either. Reads /proc.
bool git_at_work_in(const std::filesystem::path& first, const std::filesystem::path& second);

}  // namespace vz::terminals::changes
