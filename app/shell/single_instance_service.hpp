#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The shell's single-instance service: owns "<identifier>.SingleInstance" on
// the session bus and serves ExecuteCallback, through which a refused second
// launch asks this instance to come forward. Without a session bus, or when
// the name is owned already, it logs a warning and serves nothing; the
// instance lock remains what keeps a second instance out.
//
// Main thread: created, called back and destroyed there.
namespace vz::app::shell {

using ExecuteCallback = std::function<void(std::vector<std::string> arguments, std::string working_folder)>;

class SingleInstanceService {
 public:
  static std::unique_ptr<SingleInstanceService> start(std::string_view identifier, ExecuteCallback callback);
  // Releases the name and unregisters the object.
  ~SingleInstanceService();

  SingleInstanceService(const SingleInstanceService&) = delete;
  SingleInstanceService& operator=(const SingleInstanceService&) = delete;

 private:
  struct Impl;
  explicit SingleInstanceService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vz::app::shell
