// The panic hook: its installation, the std::terminate and fatal-signal
// entry points, and the two ways a report is written (the ordinary one,
// which may allocate, and the async-signal-safe one).

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <typeinfo>

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

#include "app/telemetry/crash/crash_report.hpp"
#include "app/telemetry/crash/crash_report_internal.hpp"
#include "app/telemetry/crash/stack.hpp"
#include "app/telemetry/release.hpp"
#include "libs/core/files/files.hpp"

namespace vz::app::crash_report {
namespace {

using internal::FixedText;

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// --- The hook in force --------------------------------------------------------

std::mutex& hook_mutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

PanicHook& hook_slot() {
  static PanicHook* hook = new PanicHook();
  return *hook;
}

// Set while a thread runs the hook, so that a failure inside the hook does
// not run it again.
thread_local bool in_panic_hook = false;

void run_panic_hook(const PanicInfo& info) {
  if (in_panic_hook) return;
  in_panic_hook = true;
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) {
    try {
      hook(info);
    } catch (...) {
      // The hook never hides the panic itself.
    }
  }
  in_panic_hook = false;
}

// --- One report at a time -------------------------------------------------------

// Serialises reports of concurrent panics across both paths. A thread
// already holding it (a crash inside the hook) gets no second report. A
// holder that never lets go is waited for a while; then the waiter writes no
// report at all rather than share the report buffers, and its panic goes on.
std::atomic<pid_t> report_owner{0};
std::atomic<std::int64_t> report_lock_patience_ms{5'000};
// The thread whose report the terminate path wrote; its following SIGABRT
// writes none.
std::atomic<pid_t> reported_thread{0};

std::int64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000 + now.tv_nsec / 1'000'000;
}

}  // namespace

namespace internal {

Lock take_report_lock(pid_t tid) {
  if (report_owner.load() == tid) return Lock::Reentered;
  const std::int64_t give_up_at = monotonic_ms() + report_lock_patience_ms.load();
  for (;;) {
    pid_t expected = 0;
    if (report_owner.compare_exchange_strong(expected, tid)) return Lock::Taken;
    if (monotonic_ms() > give_up_at) return Lock::TimedOut;
    ::sched_yield();
  }
}

void release_report_lock(Lock lock) {
  if (lock == Lock::Taken) report_owner.store(0);
}

void set_report_lock_patience(std::chrono::milliseconds patience) { report_lock_patience_ms.store(patience.count()); }

}  // namespace internal

namespace {

using internal::Lock;
using internal::release_report_lock;
using internal::take_report_lock;

// --- The crash log folder -----------------------------------------------------

std::atomic<int> folder_state{0};  // 0 empty, 1 being filled, 2 filled
std::atomic<int> folder_fd{-1};
char folder_path[PATH_MAX];

// --- Parts the signal path prepares in advance ---------------------------------

constexpr std::size_t kEnvironmentText = 1024;
char environment_text[2][kEnvironmentText];
std::atomic<int> environment_current{0};
std::atomic<std::size_t> environment_size[2] = {0, 0};

struct ExecutableRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  char name[NAME_MAX + 1] = {};
};
ExecutableRange executable;

void prepare_environment_text() {
  int next = 1 - environment_current.load();
  FixedText text(environment_text[next], kEnvironmentText);
  for (const auto& [name, value] : crash_environment([](const char* n) { return std::getenv(n); })) {
    text.append("  ");
    text.append(name);
    text.append("=");
    text.append(value);
    text.append("\n");
  }
  environment_size[next].store(text.size());
  environment_current.store(next);
}

int note_executable(dl_phdr_info* info, std::size_t, void*) {
  // The first object the loader lists is the executable.
  std::uintptr_t low = UINTPTR_MAX;
  std::uintptr_t high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    low = std::min<std::uintptr_t>(low, header.p_vaddr);
    high = std::max<std::uintptr_t>(high, header.p_vaddr + header.p_memsz);
  }
  if (low < high) {
    executable.begin = info->dlpi_addr + low;
    executable.end = info->dlpi_addr + high;
  }
  return 1;
}

void prepare_executable() {
  ::dl_iterate_phdr(note_executable, nullptr);
  char path[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return;
  path[length] = '\0';
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  const std::size_t length_of_name = std::min(std::strlen(name), sizeof executable.name - 1);
  std::memcpy(executable.name, name, length_of_name);
  executable.name[length_of_name] = '\0';
}

// --- The ordinary path --------------------------------------------------------

bool is_main_thread() {
  if (current_tid() == ::getpid()) return true;
  char name[16] = {};
  return ::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 && std::strcmp(name, "main") == 0;
}

std::optional<ReportTime> wall_time() {
  ReportTime time;
  if (!internal::now(time)) return std::nullopt;
  return time;
}

void write_report(const PanicInfo& info) {
  CrashReport report;
  report.version = std::string(telemetry::kAppVersion);
  report.time = wall_time();
  report.pid = static_cast<std::uint32_t>(::getpid());
  report.thread = is_main_thread() ? "main" : "worker";
  if (info.location) {
    report.location = location_text(info.location->file_name(), info.location->line(), info.location->column());
  }
  report.environment = crash_environment([](const char* name) { return std::getenv(name); });
  report.backtrace = strip_path_lines(telemetry::display_current_backtrace());
  std::string text = report.render();

  Lock lock = take_report_lock(current_tid());
  if (lock != Lock::Taken) return;
  core::write_all(STDERR_FILENO, text);
  int folder = folder_fd.load();
  if (folder >= 0) {
    std::optional<ReportTime> time = wall_time();
    char name[128];
    internal::format_file_name(name, sizeof name, time ? &*time : nullptr, report.pid);
    if (internal::save_report_at(folder, name, text)) internal::prune_reports_at(folder, kKeptReports);
  }
  release_report_lock(lock);
}

std::string current_exception_type() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return {};
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type->name();
  std::free(name);
  return out;
}

[[noreturn]] void on_terminate() {
  PanicInfo info;
  info.cause = PanicInfo::Cause::UncaughtException;
  info.exception_type = current_exception_type();
  run_panic_hook(info);
  reported_thread.store(current_tid());
  std::abort();
}

// --- The fatal-signal path ----------------------------------------------------

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction previous_actions[NSIG];

constexpr std::size_t kMaxSignalFrames = 64;

struct SignalWalk {
  std::uintptr_t frames[kMaxSignalFrames];
  std::size_t count = 0;
};

_Unwind_Reason_Code on_signal_frame(struct _Unwind_Context* context, void* data) {
  auto* walk = static_cast<SignalWalk*>(data);
  if (walk->count >= kMaxSignalFrames) return _URC_END_OF_STACK;
  int before = 0;
  std::uintptr_t ip = _Unwind_GetIPInfo(context, &before);
  if (ip == 0) return _URC_END_OF_STACK;
  walk->frames[walk->count++] = ip;
  return _URC_NO_REASON;
}

void append_signal_backtrace(FixedText& out) {
  static SignalWalk walk;
  walk.count = 0;
  _Unwind_Backtrace(on_signal_frame, &walk);
  for (std::size_t i = 0; i < walk.count; ++i) {
    std::uintptr_t ip = walk.frames[i];
    char index[8];
    FixedText number(index, sizeof index);
    number.append_decimal(i);
    for (std::size_t pad = number.size(); pad < 4; ++pad) out.append(" ");
    out.append(number.view());
    out.append(": ");
    if (ip >= executable.begin && ip < executable.end && executable.name[0] != '\0') {
      out.append(executable.name);
      out.append("+");
      out.append_hex(ip - executable.begin);
    } else {
      out.append_hex(ip);
    }
    out.append("\n");
  }
}

void write_signal_report() {
  static char buffer[32 * 1024];
  FixedText text(buffer, sizeof buffer);
  ReportTime time;
  bool has_time = internal::now(time);
  auto pid = static_cast<std::uint32_t>(::getpid());
  text.append("Velmora Zenth crash report\nversion: ");
  text.append(telemetry::kAppVersion);
  text.append("\nplatform: linux-x86_64\ntime: ");
  if (has_time) {
    internal::append_iso_time(text, time);
  } else {
    text.append("<unavailable>");
  }
  text.append("\npid: ");
  text.append_decimal(pid);
  text.append(static_cast<pid_t>(pid) == current_tid() ? "\nthread: main\n" : "\nthread: worker\n");
  text.append("location: <unknown>\nmessage: ");
  text.append(kOmittedMessage);
  text.append("\nenvironment:\n");
  int current = environment_current.load();
  text.append(std::string_view(environment_text[current], environment_size[current].load()));
  text.append("backtrace:\n");
  append_signal_backtrace(text);

  core::write_all(STDERR_FILENO, text.view());
  int folder = folder_fd.load();
  if (folder < 0) return;
  has_time = internal::now(time);
  char name[128];
  internal::format_file_name(name, sizeof name, has_time ? &time : nullptr, pid);
  if (internal::save_report_at(folder, name, text.view())) internal::prune_reports_at(folder, kKeptReports);
}

void on_fatal_signal(int signal_number, siginfo_t*, void*) {
  int saved_errno = errno;
  pid_t tid = current_tid();
  if (reported_thread.load() != tid) {
    // The report is assembled in static buffers: only the lock's holder
    // may touch them.
    Lock lock = take_report_lock(tid);
    if (lock == Lock::Taken) write_signal_report();
    release_report_lock(lock);
    reported_thread.store(tid);
  }
  // Hand the signal to whoever handled it before (the default action, or a
  // sanitizer's report) once this handler returns.
  struct sigaction previous = previous_actions[signal_number];
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction == on_fatal_signal) {
    previous.sa_handler = SIG_DFL;
    previous.sa_flags = 0;
  }
  ::sigaction(signal_number, &previous, nullptr);
  ::raise(signal_number);
  errno = saved_errno;
}

void install_signal_handlers() {
  // Stack overflow of the main thread still gets a report; threads started
  // through create_thread carry their own alternate stacks.
  static char alternate_stack[64 * 1024];
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  ::sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  for (int signal_number : kFatalSignals) ::sigaction(signal_number, &action, &previous_actions[signal_number]);
}

// --- Alternate signal stacks of started threads ---------------------------------

constexpr std::size_t kAlternateStackBytes = 64 * 1024;

// The calling thread's alternate signal stack, with a guard page below it,
// for the thread's life; the destructor, on the same thread, removes it.
class AlternateStack {
 public:
  AlternateStack() {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = kAlternateStackBytes + page;
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;  // the thread runs without one
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = kAlternateStackBytes;
    if (::mprotect(memory, page, PROT_NONE) != 0 || ::sigaltstack(&stack, nullptr) != 0) {
      ::munmap(memory, size);
      return;
    }
    memory_ = memory;
    size_ = size;
  }
  ~AlternateStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(memory_, size_);
  }
  AlternateStack(const AlternateStack&) = delete;
  AlternateStack& operator=(const AlternateStack&) = delete;

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};

struct ThreadLaunch {
  void* (*start)(void*);
  void* argument;
};

void* run_with_alternate_stack(void* data) {
  const ThreadLaunch launch = *static_cast<ThreadLaunch*>(data);
  delete static_cast<ThreadLaunch*>(data);
  AlternateStack stack;
  return launch.start(launch.argument);
}

using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The C library's pthread_create (or a sanitizer's in front of it), even
// when this program defines its own.
CreateThread next_create_thread() {
  static const auto next = reinterpret_cast<CreateThread>(::dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

// Loads what the unwinder needs now, so that the signal path never does.
void warm_up_unwinder() {
  SignalWalk walk;
  _Unwind_Backtrace(on_signal_frame, &walk);
}

}  // namespace

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

PanicHook take_panic_hook() {
  std::lock_guard lock(hook_mutex());
  return std::exchange(hook_slot(), PanicHook());
}

void install_panic_hook() {
  set_panic_hook(write_report);
  static std::once_flag once;
  std::call_once(once, [] {
    prepare_environment_text();
    prepare_executable();
    warm_up_unwinder();
    std::set_terminate(on_terminate);
    install_signal_handlers();
  });
}

int create_thread(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) noexcept {
  const CreateThread next = next_create_thread();
  if (next == nullptr) return EAGAIN;
  auto* launch = new (std::nothrow) ThreadLaunch{start, argument};
  if (launch == nullptr) return EAGAIN;
  const int result = next(thread, attributes, run_with_alternate_stack, launch);
  if (result != 0) delete launch;
  return result;
}

void report_unrecoverable(std::source_location where) {
  PanicInfo info;
  info.cause = PanicInfo::Cause::Unrecoverable;
  info.location = where;
  run_panic_hook(info);
  reported_thread.store(current_tid());
}

bool set_crash_log_directory(const std::filesystem::path& canonical_folder) {
  int expected = 0;
  if (!folder_state.compare_exchange_strong(expected, 1)) return false;
  std::string path = canonical_folder.string();
  int fd =
      path.size() < sizeof folder_path ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (fd < 0) {
    folder_state.store(0);
    return false;
  }
  std::memcpy(folder_path, path.c_str(), path.size() + 1);
  folder_fd.store(fd);
  folder_state.store(2);
  // The environment may have changed since installation (toolkit settings).
  prepare_environment_text();
  return true;
}

std::optional<std::filesystem::path> crash_log_directory() {
  if (folder_state.load() != 2) return std::nullopt;
  return std::filesystem::path(folder_path);
}

}  // namespace vz::app::crash_report
