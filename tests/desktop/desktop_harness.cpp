/*
 * Runs the desktop program on a private X server and session bus, and reads back what it prints
 * and draws. Child is the base: it starts a process, and one thread per stream gathers the output
 * and errors into buffers guarded by a mutex, where waiting callers are woken by a condition
 * variable. The display and the bus each hold a server as a Child and take their name from the
 * first line it prints. DesktopEnvironment joins both with a temporary folder tree into the
 * variables a started program sees. The X functions at the end open a connection per call and
 * share only the process-wide error handler.
 */
#include "tests/desktop/desktop_harness.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

extern char** environ;

namespace vz::desktop_testing {
namespace {

// Tries the older WM_NAME property first and falls back to the UTF-8 _NET_WM_NAME. A window with
// neither gives an empty string.
std::string name_of(Display* display, Window window) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    out = name;
    XFree(name);
    return out;
  }
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(display, "UTF8_STRING", False), &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return out;
}

// The property is a row of longs: flags, functions, decorations and two more. The decorations
// value counts only if bit 2 of the flags is set, so flags 2 with decorations 0 gives 0, a window
// asking for no frame, while a window without the property gives nullopt.
std::optional<long> motif_decorations(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const Atom hints = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  if (XGetWindowProperty(display, window, hints, 0, 5, False, AnyPropertyType, &type, &format, &count, &after, &data) !=
          Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<long> decorations;
  // Xlib returns 32-bit properties as an array of long, even where long has 64 bits, so reading
  // them as 32-bit integers would pick up the wrong fields.
  const auto* values = reinterpret_cast<const long*>(data);
  if (count >= 3 && (values[0] & 2) != 0) decorations = values[2];
  XFree(data);
  return decorations;
}

// Shifts a colour down by the number of zero bits below its mask: pixel 0x0A141E with mask
// 0x00FF00 gives 0x1400, shifted by 8 to 0x14, or 20. A zero mask has no set bit to stop the loop,
// so it is answered first.
int channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  return static_cast<int>((pixel & mask) >> shift);
}

}  // namespace

namespace {

// The child inherits nothing from the test process and sees only the entries passed in. An empty
// argv throws from at(0).
vz::testing::ChildCommand command_of(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& environment) {
  vz::testing::ChildCommand command{.program = argv.at(0),
                                    .arguments = std::vector<std::string>(argv.begin() + 1, argv.end()),
                                    .inherits_environment = false,
                                    .errors = vz::testing::ChildCommand::Errors::Piped};
  for (const std::string& entry : environment) {
    // Splits at the first "=", so a value may contain more of them: "A=unix:path=/x" becomes A and
    // "unix:path=/x". An entry without one is left out.
    const std::size_t equals = entry.find('=');
    if (equals != std::string::npos)
      command.environment.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return command;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
    : process_(command_of(argv, environment)) {
  // A child that reads its standard input meets the end of it at once and does not wait for the
  // test.
  process_.close_input();
  // With no process there are no readers, so the count of closed streams already equals their
  // number and later waits for them return at once.
  if (!started()) return;
  readers_.emplace_back([this] { read_into(process_.output_descriptor(), out_); });
  readers_.emplace_back([this] { read_into(process_.error_descriptor(), err_); });
}

Child::~Child() {
  if (started() && !status_) {
    process_.kill();
    wait(std::chrono::seconds(30));
  }
  // A process that left the session may still hold the output open: read
  // what comes for a while, then stop.
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return streams_closed_ == readers_.size(); });
  }
  // Set only after the grace period above. A reader sees it at its next quiet poll, within about
  // 100 ms, and both are joined before the buffers they write to are destroyed.
  stop_reading_ = true;
  for (auto& reader : readers_) reader.join();
}

// Runs on a reader thread until the stream ends, fails, or is quiet after stop_reading_ is set.
// Data still arriving is taken before the stop is noticed.
void Child::read_into(int fd, std::string& sink) {
  char buffer[4096];
  while (true) {
    pollfd readable{fd, POLLIN, 0};
    // The 100 ms limit lets the loop look at stop_reading_. A plain read would block for as long
    // as any other process held the pipe open.
    const int ready = ::poll(&readable, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (stop_reading_) break;
      continue;
    }
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // The lock is taken after the read, so a silent child does not keep other threads from the
    // text gathered so far.
    std::lock_guard lock(mutex_);
    sink.append(buffer, static_cast<std::size_t>(got));
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  // Counted under the mutex and then announced, so a thread waiting for both streams cannot miss
  // the last one.
  ++streams_closed_;
  changed_.notify_all();
}

// Gives nullopt if the process outlasts the limit, and the caller may wait again. Once known, the
// status is kept and returned at once.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (status_ || !started()) return status_;
  const std::optional<pty::TerminalExitStatus> ended = process_.wait_for(limit);
  if (!ended) return std::nullopt;
  const std::optional<int> signal = vz::testing::signal_number(*ended);
  // An exit code is returned as it is and a signal as its negative number: exit 101 gives 101, and
  // SIGTERM gives -15. If neither is known the result is -1.
  status_ = signal ? -*signal : ended->code.value_or(-1);
  // Everything the process wrote is read once both streams are closed (its
  // own children may hold them a little longer).
  std::unique_lock lock(mutex_);
  // The limit covers only the process, so this can add up to ten seconds. The status is returned
  // even if a stream is still open then.
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return streams_closed_ == readers_.size(); });
  return status_;
}

void Child::kill(int signal) {
  // Once the status is collected the process is gone and its number may belong to another, so no
  // signal is sent.
  if (!status_) process_.signal(signal);
}

// Returns complete lines only: "a\nb" gives just "a" until the newline after b arrives.
std::vector<std::string> Child::out_lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = out_.find('\n'); end != std::string::npos; end = out_.find('\n', start)) {
    lines.push_back(out_.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string Child::err_text() const {
  std::lock_guard lock(mutex_);
  return err_;
}

std::string Child::out_text() const {
  std::lock_guard lock(mutex_);
  return out_;
}

// Counts lines, not occurrences, so a line that holds the text twice counts once and an unfinished
// last line not at all. out_lines takes the mutex itself, so it must not be held here.
std::size_t Child::count_output(const std::string& text) const {
  std::size_t count = 0;
  for (const std::string& line : out_lines()) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// Searches everything printed since the start, so text that came before the call counts and
// returns at once. Occurrences are counted anywhere, even in an unfinished line. The child's end
// does not cut the wait short: if the text is missing, the full limit passes.
bool Child::wait_for_output(const std::string& text, std::chrono::milliseconds limit, std::size_t times) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] {
    std::size_t count = 0;
    for (std::size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++count;
    return count >= times;
  });
}

namespace {

// The first line a server announces on its output, once it has.
std::optional<std::string> announced(Child& server, std::chrono::milliseconds limit) {
  // Waiting for a newline means the line is whole when it is read; half a display number would
  // name another server.
  if (!server.started() || !server.wait_for_output("\n", limit)) return std::nullopt;
  const std::vector<std::string> lines = server.out_lines();
  if (lines.empty() || lines.front().empty()) return std::nullopt;
  return lines.front();
}

// Child passes on only what it is given, so the servers get this copy of the test's own
// environment. The array ends with a null pointer.
std::vector<std::string> this_environment() {
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) environment.emplace_back(*variable);
  return environment;
}

}  // namespace

PrivateDisplay::PrivateDisplay(int width, int height) {
  // The server announces its number on its output once it takes
  // connections. Without -noreset it would reset each time its last client
  // leaves (xdotool, a screenshot, the program itself) and hang up on whoever
  // connects during the reset, which takes long enough on a busy machine to
  // be hit.
  server_ = std::make_unique<Child>(
      std::vector<std::string>{"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0",
                               std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"},
      this_environment());
  // An announced "99" becomes ":99". On failure name_ stays empty, which unavailable_reason turns
  // into a skip.
  if (auto number = announced(*server_, std::chrono::seconds(20))) name_ = ":" + *number;
}

PrivateDisplay::~PrivateDisplay() {
  if (server_) {
    // SIGTERM lets the server remove its socket and lock file. If it outlasts the wait, the
    // Child's destructor kills it.
    server_->kill(SIGTERM);
    server_->wait(std::chrono::seconds(10));
  }
}

PrivateBus::PrivateBus() {
  // With --nofork the daemon stays the process started here, so the signal in the destructor
  // reaches it. Its address goes to descriptor 1, where the Child reads it.
  daemon_ = std::make_unique<Child>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
      this_environment());
  if (auto line = announced(*daemon_, std::chrono::seconds(20))) address_ = *line;
}

PrivateBus::~PrivateBus() {
  if (daemon_) {
    daemon_->kill(SIGTERM);
    daemon_->wait(std::chrono::seconds(10));
  }
}

// Takes the largest single channel and not a perceived brightness: (10, 10, 10) gives 10, and pure
// blue (0, 0, 240) gives 240. An empty area gives 0.
int Screenshot::brightest(int x, int y, int w, int h) const {
  int best = 0;
  for (int row = y; row < y + h; ++row) {
    for (int column = x; column < x + w; ++column) {
      const Rgb pixel = at(column, row);
      best = std::max({best, int{pixel.r}, int{pixel.g}, int{pixel.b}});
    }
  }
  return best;
}

// Every pixel must match exactly, with no tolerance. An empty area counts as uniform.
bool Screenshot::uniform(int x, int y, int w, int h, Rgb colour) const {
  for (int row = y; row < y + h; ++row) {
    for (int column = x; column < x + w; ++column) {
      if (!(at(column, row) == colour)) return false;
    }
  }
  return true;
}

bool Screenshot::save_png(const std::filesystem::path& path) const {
  std::vector<std::uint8_t> bytes;
  // Packs three bytes per pixel without padding, which the row length of width * 3 below relies
  // on.
  for (const Rgb& pixel : pixels) bytes.insert(bytes.end(), {pixel.r, pixel.g, pixel.b});
  // The image refers to these bytes and does not copy them, so the vector has to outlive it.
  GdkPixbuf* image =
      gdk_pixbuf_new_from_data(bytes.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3, nullptr, nullptr);
  const bool saved = gdk_pixbuf_save(image, path.c_str(), "png", nullptr, nullptr) != FALSE;
  g_object_unref(image);
  return saved;
}

namespace {

// The program creates and destroys windows while the tests look at them: a
// window gone between listing and asking is an answer ("not that window"),
// not a reason for Xlib's default handler to end the test process.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

Display* open_display(const std::string& name) {
  // A static local is initialised once, so the handler is installed on the first call only. It
  // applies to the whole process, not to one connection.
  static const auto installed = XSetErrorHandler(ignore_x_error);
  (void)installed;
  return XOpenDisplay(name.c_str());
}

}  // namespace

std::optional<Screenshot> capture_screen(const std::string& name) {
  Display* display = open_display(name);
  if (display == nullptr) return std::nullopt;
  // The root window's image includes the visible windows on it, so its coordinates are those of
  // the screen, the same that find_window reports.
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, root, &attributes);
  XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  std::optional<Screenshot> shot;
  if (image != nullptr) {
    shot = Screenshot{attributes.width, attributes.height, {}};
    shot->pixels.reserve(static_cast<std::size_t>(attributes.width * attributes.height));
    for (int y = 0; y < attributes.height; ++y) {
      for (int x = 0; x < attributes.width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        // Pixels are stored row by row from the top: on a screen 1600 wide, the pixel at x 3, y 2
        // has index 2 * 1600 + 3 = 3203.
        shot->pixels.push_back(Rgb{static_cast<std::uint8_t>(channel(pixel, image->red_mask)),
                                   static_cast<std::uint8_t>(channel(pixel, image->green_mask)),
                                   static_cast<std::uint8_t>(channel(pixel, image->blue_mask))});
      }
    }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return shot;
}

std::optional<TopLevel> find_window(const std::string& name, const std::string& title) {
  Display* display = open_display(name);
  if (display == nullptr) return std::nullopt;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::optional<TopLevel> found;
  // Only direct children of the root are looked at. A window manager that put windows inside
  // frames of its own would hide them from this search and make their positions relative to the
  // frame.
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes{};
      // Windows that vanished since the listing or are not visible yet are passed over, so a match
      // has really been shown.
      if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
      if (name_of(display, children[i]) != title) continue;
      found = TopLevel{children[i],      attributes.x,      attributes.y,
                       attributes.width, attributes.height, motif_decorations(display, children[i])};
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(display);
  return found;
}

// Sends the message a window manager sends when the user clicks close, so the program can shut
// down in its own way. A true result means the event was sent, not that the window acted on it.
bool request_close(const std::string& name, unsigned long window) {
  Display* display = open_display(name);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask, the X server delivers the event to the client that created the
  // window.
  const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}

DesktopEnvironment::DesktopEnvironment() {
  for (const char* folder : {"home", "data", "cache", "config", "runtime"}) {
    std::filesystem::create_directories(dir_.path() / folder);
  }
  // The XDG rules require the runtime folder to be accessible to its owner only.
  std::filesystem::permissions(dir_.path() / "runtime", std::filesystem::perms::owner_all);
}

std::string DesktopEnvironment::unavailable_reason() const {
  if (!display_.name()) return "Xvfb could not start a private X server";
  if (!bus_.address()) return "dbus-daemon could not start a private session bus";
  return {};
}

// Starts from a fixed list, so beyond PATH nothing of the developer's own session gets in. An
// extra "NAME=value" replaces an entry, and a bare "NAME" removes it.
std::vector<std::string> DesktopEnvironment::environment(const std::vector<std::string>& extra) const {
  const char* path = std::getenv("PATH");
  std::vector<std::string> out = {
      "PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
      "HOME=" + (dir_.path() / "home").string(),
      "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
      "XDG_CACHE_HOME=" + (dir_.path() / "cache").string(),
      "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
      "XDG_RUNTIME_DIR=" + (dir_.path() / "runtime").string(),
      "DISPLAY=" + display_.name().value_or(""),
      "DBUS_SESSION_BUS_ADDRESS=" + bus_.address().value_or(""),
      "LANG=C.UTF-8",
      "NO_AT_BRIDGE=1",
      "MESA_SHADER_CACHE_DIR=" VZ_SHADER_CACHE,
      // The web view's libraries keep caches for the life of the process.
      "ASAN_OPTIONS=detect_leaks=0",
  };
  for (const std::string& variable : extra) {
    const std::string name = variable.substr(0, variable.find('='));
    // Comparing with the "=" included keeps "DISPLAY" from also removing a longer name that begins
    // the same way. Since earlier entries are erased first, the last of several extras with one
    // name wins.
    std::erase_if(out, [&](const std::string& existing) { return existing.starts_with(name + "="); });
    if (variable.find('=') != std::string::npos) out.push_back(variable);
  }
  return out;
}

// Returns without waiting for the program to get anywhere, which suits runs that are meant to
// fail. The child uses this environment's display and bus, so it should end before the environment
// does.
std::unique_ptr<Child> DesktopEnvironment::start(const std::vector<std::string>& arguments,
                                                 const std::vector<std::string>& extra_environment) const {
  std::vector<std::string> argv = {VZ_DESKTOP_PROGRAM};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return std::make_unique<Child>(argv, environment(extra_environment));
}

std::unique_ptr<Child> DesktopEnvironment::start_ready(const std::vector<std::string>& arguments,
                                                       const std::vector<std::string>& extra_environment) const {
  auto child = start(arguments, extra_environment);
  if (!child->wait_for_output("event=startup.ready", std::chrono::seconds(90))) {
    // Records the failure but does not stop the test, and the child is still returned, so callers
    // get a valid pointer either way.
    ADD_FAILURE() << "the program never became ready; output:\n" << child->out_text() << child->err_text();
  }
  return child;
}

}  // namespace vz::desktop_testing
