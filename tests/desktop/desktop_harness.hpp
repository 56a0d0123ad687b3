#pragma once

// Black-box harness for velmora-zenth-desktop: the real program started with
// a private home, a private X server and a private session bus, its output
// read line by line, and the screen read back through X.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "libs/core/files/unique_fd.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vz::desktop_testing {

using namespace std::chrono_literals;

// A started child process, leader of a session of its own: a child of the
// shared child process helper, whose reaper reaps it and, once it has
// ended, whatever it started that is still in its session (web processes,
// bus activations), so that nothing holds its output open or outlives the
// test. The destructor kills the session if the child still runs.
class Child {
 public:
  // `environment` ("NAME=value") is the child's whole environment; its
  // input is at its end from the start.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return process_.pid(); }
  bool started() const { return process_.started(); }
  // Waits up to `limit` for the child to end; its exit status, or -signal.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void kill(int signal);

  // Standard output and error lines, as read so far.
  std::vector<std::string> out_lines() const;
  std::string err_text() const;
  std::string out_text() const;
  // Waits until an output line contains `text` `times` times.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit, std::size_t times = 1);
  std::size_t count_output(const std::string& text) const;

 private:
  void read_into(int fd, std::string& sink);

  vz::testing::ChildProcess process_;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  std::size_t streams_closed_ = 0;
  std::atomic<bool> stop_reading_{false};
  std::vector<std::thread> readers_;
};

// A private X server (Xvfb) of its own, so that no other test's window
// covers ours. Once the name is known the server takes every connection
// until it is destroyed. nullopt display when Xvfb cannot start.
class PrivateDisplay {
 public:
  PrivateDisplay(int width, int height);
  ~PrivateDisplay();
  const std::optional<std::string>& name() const { return name_; }

 private:
  std::unique_ptr<Child> server_;
  std::optional<std::string> name_;
};

// A private session bus, so that single-instance calls reach our instance.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  const std::optional<std::string>& address() const { return address_; }

 private:
  std::unique_ptr<Child> daemon_;
  std::optional<std::string> address_;
};

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;
  Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
  // The brightest channel value in a rectangle.
  int brightest(int x, int y, int w, int h) const;
  bool uniform(int x, int y, int w, int h, Rgb colour) const;
  bool save_png(const std::filesystem::path& path) const;
};

struct TopLevel {
  unsigned long id = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::optional<long> motif_decorations;  // none when the window sets no Motif hints
};

std::optional<Screenshot> capture_screen(const std::string& display);
// The mapped top-level window with this title.
std::optional<TopLevel> find_window(const std::string& display, const std::string& title);
// Asks the window to close, as a window manager's close button does.
bool request_close(const std::string& display, unsigned long window);

// Everything a desktop program run needs: folders, display and bus.
class DesktopEnvironment {
 public:
  DesktopEnvironment();
  // Empty when the X server or the bus cannot start (the test then skips).
  std::string unavailable_reason() const;

  const std::string& display() const { return *display_.name(); }
  std::filesystem::path app_data() const { return dir_.path() / "data" / "com.velmora.zenth"; }
  // The program's environment, with `extra` ("NAME=value") added or replaced.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;

  std::unique_ptr<Child> start(const std::vector<std::string>& arguments = {},
                               const std::vector<std::string>& extra_environment = {}) const;
  // Starts the program and waits for its "startup.ready" record.
  std::unique_ptr<Child> start_ready(const std::vector<std::string>& arguments = {},
                                     const std::vector<std::string>& extra_environment = {}) const;

 private:
  vz::testing::TempDir dir_;
  PrivateDisplay display_{1600, 1000};
  PrivateBus bus_;
};

}  // namespace vz::desktop_testing
