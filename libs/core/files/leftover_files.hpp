#pragma once

// Files a program keeps beside its work only while it uses them (a save's
// temporary, a downloaded installer) and removes itself when it is done,
// unless a kill came first. Their writer holds an exclusive lock on each
// (`hold_in_use`, flock) from just after creating it until it is renamed or
// removed, so a running program's file is always held: this program's, or
// that of another instance of it. A sweep (`remove_leftover`) removes a
// file only when it is ours to remove: a regular file of this user, found
// under the name the caller checked for its exact form, that nobody holds.
// Another user's file, one that a program still holds, and one on a file
// system without such locks all stay.
//
// Blocks on the file system: blocking pool only. Any thread.

#include <cstddef>
#include <functional>
#include <string_view>

namespace vz::core {

// Takes the in-use lock of a file its caller has just created. False when
// someone else holds it already; true where the file system keeps no such
// locks (a sweep then never removes the file).
bool hold_in_use(int fd);

// Removes `name` in the folder `directory` (an open handle) when it is a
// leftover as above; whether it did.
bool remove_leftover(int directory, std::string_view name);

// `remove_leftover` for every name of the folder that `is_leftover`
// accepts; how many went.
std::size_t remove_leftovers(int directory, const std::function<bool(std::string_view)>& is_leftover);

}  // namespace vz::core
