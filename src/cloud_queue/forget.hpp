// What account deletion needs of the cloud save queue: the owner's exclusive
// queue lock, and the removal of everything the program keeps on this machine
// for that account.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string_view>

#include "cloud_queue/locks.hpp"
#include "core/runtime.hpp"

namespace bug_report {
class Reporter;
}

namespace recovery {
class Drafts;
}

namespace cloud_queue {

// Waits for the owner's exclusive lock (of `locks`), then on `blocking` removes the
// owner's recovery drafts in both draft trees (`drafts` is the process's
// draft store, so drafts it owns go too), every entry of the owner's queue folder
// (under the queue's file lock) and last the owner's whole folder under
// "accounts". An owner that is not one safe path segment is refused before
// any path is built. Never fails: a failure is logged and sent to `reporter`.
// Blocks the calling task until done; `stop` cuts the clean-up short, and the
// lock is held until it has ended.
void forget_account(const std::filesystem::path& data_dir, recovery::Drafts& drafts, Locks& locks,
                    core::TaskPool& blocking, bug_report::Reporter& reporter,
                    std::string_view owner, std::stop_token stop);

}  // namespace cloud_queue
