/*
 * Runs the desktop program: GTK windows holding WebKit views, a bridge for calls from their pages,
 * and the main loop they live in. The builder collects choices, build turns them into a
 * Shell::Impl, and run enters the loop, where the first activation opens the windows and then runs
 * the setup hook. A page's call passes window_call to the command handler and its answer returns
 * over the main loop; events travel the other way, from emit to dispatch_event. Leaving goes
 * through request_exit, which the run handler may prevent, and then finish. Window creation, menus
 * and exit run on the main thread; other threads reach them by posting.
 */
#include "app/shell/shell.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fcntl.h>
#include <webkit2/webkit2.h>

#include "app/shell/command_bridge.hpp"
#include "app/shell/main_thread.hpp"
#include "app/shell/shell_menu.hpp"
#include "app/shell/shell_window.hpp"
#include "app/shell/single_instance_service.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/files/private_path.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"
#include "web/asset_server.hpp"
#include "web/shell_settings.hpp"

namespace vz::app::shell {

// Holds the choices until build, which moves most of them into the Impl. A builder that has built
// once has therefore given its hooks away.
struct ShellBuilder::Config {
  std::optional<SecondLaunchCallback> second_launch;
  bool dialogs = false;
  bool window_state = false;
  SetupHook setup;
  PageLoadHandler page_load;
  WindowEventHandler window_event;
  std::shared_ptr<CommandHandler> commands;
  std::optional<PathEnvironment> environment;
  bool automation = false;
  std::function<void(const std::string&)> external_links;
};

// Lives in a shared_ptr because posted tasks and menu callbacks keep weak pointers to it, obtained
// with weak_from_this: a task that runs after the Impl is gone finds nothing to lock and does
// nothing.
struct Shell::Impl final : AppHandle, WindowHost, std::enable_shared_from_this<Shell::Impl> {
  Impl(web::ShellContext shell_context, PathResolver resolver)
      : context_(std::move(shell_context)), paths_(std::move(resolver)), origin_(context_.app_origin()) {}
  ~Impl() override;

  // AppHandle
  const web::ShellContext& context() const override { return context_; }
  const PathResolver& path() const override { return paths_; }
  Dialogs& dialogs() override { return *dialogs_; }
  std::shared_ptr<Window> window(std::string_view label) override;
  std::shared_ptr<Window> webview_window(std::string_view webview_label) override { return window(webview_label); }
  std::vector<std::shared_ptr<Window>> windows() override;
  std::expected<std::shared_ptr<Window>, ShellError> create_window(const web::WindowConfig& config) override;
  std::expected<void, ShellError> emit(std::string_view event, const core::Json& payload) override;
  std::expected<void, ShellError> emit_to(std::string_view window_label, std::string_view event,
                                          const core::Json& payload) override;
  void exit(int code) override;
  bool run_on_main_thread(std::function<void()> task) override;
  std::expected<std::shared_ptr<MenuItem>, ShellError> create_menu_item(std::string id, std::string text,
                                                                       bool enabled) override;
  std::expected<void, ShellError> set_menu(std::vector<Submenu> menus) override;
  // Replaces any earlier handler. menu_chosen looks it up at the moment of the choice, so it may
  // be set after the menu items are made.
  void on_menu_event(MenuEventHandler handler) override { menu_handler_ = std::move(handler); }

  // WindowHost
  void window_call(ShellWindow& window, std::string text, std::shared_ptr<ScriptReply> reply) override;
  std::size_t max_call_bytes() const override;
  void window_page_load(ShellWindow& window, std::string url, PageLoadPhase phase) override;
  void window_event(ShellWindow& window, WindowEvent& event) override;
  void window_geometry(ShellWindow& window, const WindowGeometry& geometry) override;
  void window_destroyed(ShellWindow& window) override;
  void window_external_link(ShellWindow& window, std::string url) override;
  // The native dialogs exist in either case and dialogs() hands them out; the flag decides just
  // whether the windows are given them for their pages.
  Dialogs* script_dialogs() override { return script_dialogs_ ? dialogs_.get() : nullptr; }

  void prepare_web_context();
  void menu_chosen(const std::string& id);
  void edit_main_page(PredefinedMenuItem kind);
  static void serve_app_request(WebKitURISchemeRequest* request, gpointer self);
  void on_activate();
  void request_exit(std::optional<int> code);
  void finish(int code);
  // To every listening window, or to the one labelled `only`.
  void dispatch_event(const std::string& event, const std::string& payload, const std::optional<std::string>& only);
  std::shared_ptr<ShellWindow> find(std::string_view label);

  // Must stay declared before origin_: members are initialised in declaration order, and the
  // constructor computes origin_ from context_.
  web::ShellContext context_;
  PathResolver paths_;
  std::string origin_;
  std::string bridge_token_;
  std::unique_ptr<Dialogs> dialogs_ = make_native_dialogs();
  bool script_dialogs_ = false;
  std::unique_ptr<WindowStateStore> window_states_;
  std::unique_ptr<SingleInstanceService> single_instance_;
  SetupHook setup_;
  PageLoadHandler page_load_;
  WindowEventHandler window_event_;
  std::shared_ptr<CommandHandler> commands_;
  RunEventHandler run_handler_;
  MenuEventHandler menu_handler_;
  GtkWidget* menu_bar_ = nullptr;  // a reference of our own, once set

  GtkApplication* application_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  // Guards windows_, which window() and windows() may read off the main thread. It is not
  // recursive, so code holding it must not call find, window or windows.
  mutable std::mutex windows_mutex_;
  std::vector<std::shared_ptr<ShellWindow>> windows_;
  // Tells the first activation, which opens the windows and runs setup, from later ones.
  int activations_ = 0;
  bool automation_ = false;
  std::function<void(const std::string&)> external_links_;
  // Written on the main thread, read by run_on_main_thread from any thread.
  std::atomic<bool> exiting_ = false;
  // Set by finish and returned by run once the loop has ended.
  int exit_code_ = 0;
};

namespace {

// Where a page's URL points for a window definition: the origin itself for
// the front end's index page, else the page under the origin.
std::string page_url_for(const std::string& origin, const std::string& page) {
  return page == "index.html" ? origin + "/" : origin + "/" + page;
}

// An owner-only folder: created 0700 when missing; an existing one (the user
// may have linked it elsewhere) is narrowed to 0700.
bool make_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error) && !core::create_private_directories(folder)) return false;
  // Resolving links first means a folder the user linked elsewhere is narrowed at its real place.
  // A path that cannot be resolved counts as a failure.
  const std::filesystem::path real = std::filesystem::canonical(folder, error);
  return !error && core::harden_private_path(real, core::PathKind::Directory, core::MissingPolicy::Refuse);
}

// WebKit's own stores under the web view's data and cache folders. WebKit
// makes them with the process's default modes (folders 0755, files 0644):
// made first, owner-only, they keep that, and the ones an earlier start left
// are narrowed. The HSTS database is made empty and 0600 so that SQLite
// gives its journal files the same mode.
constexpr std::string_view kWebDataStores[] = {"localstorage", "storage", "mediakeys"};
constexpr std::string_view kWebCacheStores[] = {"WebKitCache", "CacheStorage"};
constexpr std::string_view kWebCacheFiles[] = {"hsts-storage.sqlite", "hsts-storage.sqlite-wal",
                                               "hsts-storage.sqlite-shm"};

bool make_private_file(const std::filesystem::path& file, bool create) {
  std::error_code error;
  // symlink_status does not follow links, so even a dangling link counts as present and goes on to
  // the hardening below instead of being created through. A missing file that is not to be created
  // is already a success.
  if (std::filesystem::symlink_status(file, error).type() == std::filesystem::file_type::not_found) {
    if (!create) return true;
    // O_EXCL makes the open fail if something has taken the name since the check, so an existing
    // file is not opened here.
    auto made = core::open_no_follow(file, O_WRONLY | O_CREAT | O_EXCL, 0600);
    return made.has_value() || made.error().kind == core::FileErrorKind::AlreadyExists;
  }
  return core::harden_private_path(file, core::PathKind::File, core::MissingPolicy::Allow).has_value();
}

// False when one of the stores could not be made private (a link, another
// user's); the others are still made so.
bool make_private_web_stores(const std::filesystem::path& data, const std::filesystem::path& cache) {
  bool all = true;
  // The call stands before "&& all" on purpose: with the operands swapped, the first failure would
  // short-circuit the rest and leave the later stores untouched.
  for (std::string_view store : kWebDataStores) all = make_private_folder(data / store) && all;
  for (std::string_view store : kWebCacheStores) all = make_private_folder(cache / store) && all;
  // Only the first name, the database itself, is created when missing; the -wal and -shm files are
  // narrowed if an earlier run left them.
  for (std::string_view file : kWebCacheFiles) all = make_private_file(cache / file, file == kWebCacheFiles[0]) && all;
  return all;
}

// The web view's site data and caches go to the program's folders, made
// owner-only before WebKit writes there: left to itself it creates them
// readable by every user. A folder that cannot be made private is left to
// WebKit's default and said.
WebKitWebsiteDataManager* private_website_data(const PathResolver& paths) {
  const auto data = paths.app_data_dir();
  const auto cache = paths.app_cache_dir();
  // Both folders are needed for one data manager, so the first that is missing or cannot be
  // narrowed ends the attempt. A null result makes prepare_web_context use a default context.
  for (const auto& [name, folder] : {std::pair{"data", data}, std::pair{"cache", cache}}) {
    if (!folder || !make_private_folder(*folder)) {
      core::log_warn("shell.web_folder_not_private", {{"folder", name}});
      return nullptr;
    }
  }
  // The loop has returned for an empty path, so both optionals hold a value here. A store that
  // fails costs a warning and not the manager, since its parent folders have already been
  // narrowed.
  if (!make_private_web_stores(*data, *cache)) core::log_warn("shell.web_store_not_private");
  return webkit_website_data_manager_new("base-data-directory", data->c_str(), "base-cache-directory", cache->c_str(),
                                         nullptr);
}

// The web views' scrollbars stand beside the content instead of over it. An
// overlay scrollbar shows when its page appears and fades out over the next
// seconds, and each frame of that fade composites the whole window: drawn in
// software, that took about seven seconds of processor time at every start,
// with nothing on screen moving, beside whatever the user did first.
void keep_scrollbars_in_place() {
  // There are no default settings without a display, so this belongs after gtk_init_check has
  // succeeded.
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_set(settings, "gtk-overlay-scrolling", FALSE, nullptr);
  }
}

void refuse(ScriptReply& reply, const domain::CommandError& error) {
  reply.send(encode_bridge_reply(std::unexpected(domain::to_json(error))));
}

// What the shell's window commands act on: the calling window, during the
// call.
class CallingShellWindow final : public CallerWindow {
 public:
  explicit CallingShellWindow(ShellWindow& window) : window_(window) {}
  Window& window() override { return window_; }
  // Reads the window's definition, not its present state, and needs both flags: a window with
  // maximizable true but resizable false is reported as not maximizable.
  bool maximizable() const override { return window_.config().resizable && window_.config().maximizable; }
  // The names kept here are what dispatch_event looks for: a window that has not listened for an
  // event is passed over even when the event is addressed to its label.
  void listen(std::string event) override { window_.listened_events().insert(std::move(event)); }
  void unlisten(const std::string& event) override { window_.listened_events().erase(event); }

 private:
  ShellWindow& window_;
};

}  // namespace

// The GTK and WebKit members are raw pointers, so the references held on them are dropped by hand.
// The menu bar, for one, stays null when no menu was ever set.
Shell::Impl::~Impl() {
  single_instance_.reset();
  if (menu_bar_ != nullptr) g_object_unref(menu_bar_);
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (application_ != nullptr) g_object_unref(application_);
}

// Hands out a shared pointer, so the window object stays alive for the caller after the lock is
// released, even if it leaves the list meanwhile. Labels are unique because create_window refuses
// a second one.
std::shared_ptr<ShellWindow> Shell::Impl::find(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w->label() == label; });
  return it == windows_.end() ? nullptr : *it;
}

std::shared_ptr<Window> Shell::Impl::window(std::string_view label) { return find(label); }

// A copy of the list. finish and the Shell destructor walk it while destroying windows, which may
// take entries out of windows_ through window_destroyed.
std::vector<std::shared_ptr<Window>> Shell::Impl::windows() {
  std::lock_guard lock(windows_mutex_);
  return {windows_.begin(), windows_.end()};
}

// Reads paths_ and automation_, so build calls it after those are set; windows can be made only
// once web_context_ exists.
void Shell::Impl::prepare_web_context() {
  if (WebKitWebsiteDataManager* data = private_website_data(paths_)) {
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    // The new context holds its own reference to the data manager, so the one received from
    // private_website_data is given back.
    g_object_unref(data);
  } else {
    web_context_ = webkit_web_context_new();
  }
  const std::string scheme(web::settings::kAppScheme);
  // Requests for the app's scheme reach serve_app_request with this raw pointer and no destroy
  // notice, so the Impl has to live as long as requests can arrive.
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &Impl::serve_app_request, this, nullptr);
  // A secure context (storage, media permissions) whose module scripts may load.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (automation_) {
    const web::SemanticVersion& v = context_.package.version;
    allow_automation(web_context_, context_.package.name,
                     {static_cast<unsigned>(v.major), static_cast<unsigned>(v.minor), static_cast<unsigned>(v.patch)},
                     [this]() -> WebKitWebView* {
                       // A session may start before the setup step has opened the window.
                       const web::WindowConfig* config = context_.window("main");
                       // The result of create_window can be ignored because the second find
                       // decides: the answer is null if the main window is neither open nor
                       // defined, or could not be made.
                       if (!find("main") && config != nullptr) (void)create_window(*config);
                       auto main = find("main");
                       return main ? main->webview() : nullptr;
                     });
  }
}

void Shell::Impl::serve_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const web::AssetServerOptions options{
      .origin = self->origin_,
      .policy = self->context_.security.production_policy,
      .placeholders = {.script = self->context_.security.script_nonce_placeholder,
                       .style = self->context_.security.style_nonce_placeholder},
  };
  web::AssetResponse answer =
      web::answer_asset_request(self->context_.assets, webkit_uri_scheme_request_get_uri(request), options);
  // The body moves to a heap string that the GBytes borrows without copying. WebKit may read the
  // stream after this function has returned, so the string is deleted by the callback when the
  // last reference to the bytes goes.
  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only the local references. The response keeps the stream and the stream keeps the
  // bytes, so the body remains until WebKit has finished with it.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::expected<std::shared_ptr<Window>, ShellError> Shell::Impl::create_window(const web::WindowConfig& config) {
  // The main-thread rule also makes the label check hold: windows are added nowhere else, so no
  // other thread can add the same label between this find and the push_back below.
  if (!on_main_thread()) return std::unexpected(ShellError::NotOnMainThread);
  if (find(config.label)) return std::unexpected(ShellError::WindowExists);
  ShellWindowOptions options{
      .page_url = page_url_for(origin_, config.page),
      .origin = origin_,
      .bridge_script = bridge_script(bridge_token_),
      .icon_rgba = context_.default_window_icon,
      .restored = window_states_ ? window_states_->restore(config.label) : std::nullopt,
      .automation = automation_,
  };
  auto window = ShellWindow::create(*this, application_, web_context_, config, options);
  // A window without a web view counts as failed. It has not been listed yet, so it is dropped
  // with the local pointer and its label remains free.
  if (window->webview() == nullptr) return std::unexpected(ShellError::WindowCreation);
  // Covers a menu that was set before the main window existed; set_menu handles the opposite
  // order.
  if (menu_bar_ != nullptr && config.label == "main") window->set_menu_bar(menu_bar_);
  // Locked only for the push: a window lookup made during the creation above takes the same mutex
  // and would otherwise block forever.
  std::lock_guard lock(windows_mutex_);
  windows_.push_back(window);
  return window;
}

// The header, its line break and the longest arguments text of any command.
std::size_t Shell::Impl::max_call_bytes() const {
  // With a handler whose longest arguments are 1000 bytes, the limit is the header maximum plus
  // 1001. Without a handler nothing is added for arguments.
  return kMaxCallHeaderBytes + 1 + (commands_ ? commands_->max_arguments_bytes() : 0);
}

// Takes one call through four gates: a readable header, an admitted caller, a handler being
// present, and a command the handler knows. Failing one of them sends a refusal at once, so the
// page is not left waiting for a reply.
void Shell::Impl::window_call(ShellWindow& window, std::string text, std::shared_ptr<ScriptReply> reply) {
  std::string_view arguments;
  // On success arguments is a view into text, so text must stay unchanged until the arguments have
  // been cut out of it below.
  auto header = parse_bridge_header(text, arguments);
  if (!header) {
    core::log_warn("bridge.call_unreadable", {{"webview", window.label()}});
    refuse(*reply, header.error());
    return;
  }
  const std::string page = window.page_url();
  const BridgeCaller caller{.webview_label = window.label(), .page_url = page, .presented_token = header->token};
  // The decision weighs the window's label, the page it shows, the token it presented and the
  // command's name, before the handler sees any of the arguments.
  if (!admits_call(context_.authority, origin_, bridge_token_, caller, header->command)) {
    // The command name comes from the page and can be long, so the log gets at most 128 bytes of
    // it.
    core::log_warn("bridge.call_refused",
                   {{"webview", window.label()}, {"command", core::clip_bytes_utf8(header->command, 128)}});
    refuse(*reply, kCallRefused);
    return;
  }
  if (!commands_) {
    refuse(*reply, kCallRefused);
    return;
  }
  // The page is trusted from here on; the arguments keep their text until
  // the command's own cap and parser see them.
  text.erase(0, text.size() - arguments.size());
  // Lives on this stack frame, and the call carries a plain pointer to it. A command that answers
  // later must not keep that pointer past the return of handle.
  CallingShellWindow calling(window);
  // May be called long after window_call has returned: it shares ownership of the reply. The
  // answer is encoded where the responder is called, and just the sending is posted to the main
  // loop.
  CommandResponder respond = [reply, bytes = std::move(header->bytes_member)](CommandReply answer) {
    run_on_main_loop([reply, message = encode_bridge_message(std::move(answer), bytes)]() mutable {
      reply->send(std::move(message));
    });
  };
  CommandCall call{.command = std::move(header->command),
                   .arguments = std::move(text),
                   .webview_label = window.label(),
                   .window = &calling};
  // A false return means no such command. The responder has been moved away by then, but it took a
  // copy of the reply pointer, so this one can still send.
  if (!commands_->handle(std::move(call), std::move(respond))) refuse(*reply, kCommandUnknown);
}

void Shell::Impl::window_page_load(ShellWindow& window, std::string url, PageLoadPhase phase) {
  if (page_load_) {
    page_load_(*this, PageLoadEvent{.webview_label = window.label(), .url = std::move(url), .phase = phase});
  }
}

void Shell::Impl::window_event(ShellWindow& window, WindowEvent& event) {
  if (window_event_) window_event_(*this, window, event);
}

void Shell::Impl::window_external_link(ShellWindow&, std::string url) {
  // A callback given to the builder replaces the desktop's default opener altogether; there is no
  // falling back from one to the other.
  if (external_links_) {
    external_links_(url);
    return;
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    core::log_warn("window.external_link_failed");
    g_clear_error(&error);
  }
}

void Shell::Impl::window_geometry(ShellWindow& window, const WindowGeometry& geometry) {
  if (!window_states_) return;
  WindowGeometry kept = geometry;
  // Example: a window remembered at 800 by 600 reports 1920 by 1080 when maximized. What is stored
  // is 800 by 600 with the maximized flag, so it can return to its earlier size. With nothing
  // remembered, the reported geometry is stored as it is.
  if (geometry.maximized) {
    // Keep the size and place it had before it was maximized.
    if (auto before = window_states_->restore(window.label())) {
      kept = *before;
      kept.maximized = true;
    }
  }
  window_states_->remember(window.label(), kept);
}

void Shell::Impl::window_destroyed(ShellWindow& window) {
  bool last = false;
  {
    std::lock_guard lock(windows_mutex_);
    std::erase_if(windows_, [&](const auto& w) { return w.get() == &window; });
    last = windows_.empty();
  }
  if (window_states_) window_states_->save();
  // When finish is closing the windows, exiting_ is already true and the last of them asks for
  // nothing. Otherwise the exit request carries no code, and if the handler prevents it the
  // program runs on without windows.
  if (last && !exiting_) request_exit(std::nullopt);
}

// The event name is checked and the payload written as text on the calling thread, so the caller's
// data need not outlive the call. Success means the event was posted, not that a page received it.
std::expected<void, ShellError> Shell::Impl::emit(std::string_view event, const core::Json& payload) {
  if (!is_valid_event_name(event)) return std::unexpected(ShellError::InvalidEventName);
  std::weak_ptr<Impl> weak = weak_from_this();
  run_on_main_loop([weak, name = std::string(event), text = core::write_json(payload)] {
    if (auto self = weak.lock()) self->dispatch_event(name, text, std::nullopt);
  });
  return {};
}

std::expected<void, ShellError> Shell::Impl::emit_to(std::string_view window_label, std::string_view event,
                                                     const core::Json& payload) {
  // Only the event name can fail here. A label that matches no window is found out later in
  // dispatch_event, where the event reaches nobody and no error comes back.
  if (!is_valid_event_name(event)) return std::unexpected(ShellError::InvalidEventName);
  std::weak_ptr<Impl> weak = weak_from_this();
  run_on_main_loop(
      [weak, name = std::string(event), text = core::write_json(payload), only = std::string(window_label)] {
        if (auto self = weak.lock()) self->dispatch_event(name, text, only);
      });
  return {};
}

void Shell::Impl::dispatch_event(const std::string& event, const std::string& payload,
                                 const std::optional<std::string>& only) {
  // The targets are gathered under the lock and the scripts started after it is released. The
  // shared pointers keep the windows' objects alive in between.
  std::vector<std::shared_ptr<ShellWindow>> targets;
  {
    std::lock_guard lock(windows_mutex_);
    for (const auto& window : windows_) {
      if (only && window->label() != *only) continue;
      if (window->listened_events().contains(event)) targets.push_back(window);
    }
  }
  for (const auto& window : targets) {
    // Event and payload go in as named string arguments and are not pasted into the script, so
    // quotes or line breaks in them cannot alter it. The payload arrives as JSON text. The test in
    // front makes the script do nothing on a page that lacks the bridge object.
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "event", "s", event.c_str());
    g_variant_dict_insert(&arguments, "payload", "s", payload.c_str());
    webkit_web_view_call_async_javascript_function(
        window->webview(), "window.__VZ_SHELL__ && window.__VZ_SHELL__.__dispatch(event, payload);", -1,
        g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

// Posts the request and returns, so the caller continues for a while. The run handler sees the
// code and may still prevent the exit.
void Shell::Impl::exit(int code) {
  std::weak_ptr<Impl> weak = weak_from_this();
  run_on_main_loop([weak, code] {
    if (auto self = weak.lock()) self->request_exit(code);
  });
}

bool Shell::Impl::run_on_main_thread(std::function<void()> task) {
  // Once finish has begun, tasks are turned away so that callers learn the loop is ending. True
  // says the task was queued, not that it has run.
  if (exiting_) return false;
  run_on_main_loop(std::move(task));
  return true;
}

std::expected<std::shared_ptr<MenuItem>, ShellError> Shell::Impl::create_menu_item(std::string id, std::string text,
                                                                                  bool enabled) {
  if (!on_main_thread()) return std::unexpected(ShellError::NotOnMainThread);
  std::weak_ptr<Impl> weak = weak_from_this();
  // Both callbacks hold weak pointers, so an item that outlives the shell does nothing when
  // chosen, and its posting function answers false.
  return ShellMenuItem::create(
      std::move(id), text, enabled,
      [weak](const std::string& chosen) {
        if (auto self = weak.lock()) self->menu_chosen(chosen);
      },
      [weak](std::function<void()> task) {
        auto self = weak.lock();
        return self && self->run_on_main_thread(std::move(task));
      });
}

// The bar goes on the main window, now or when it is made.
std::expected<void, ShellError> Shell::Impl::set_menu(std::vector<Submenu> menus) {
  if (!on_main_thread()) return std::unexpected(ShellError::NotOnMainThread);
  // One bar serves for the whole life of the shell; a second call is refused and the first bar
  // stays.
  if (menu_bar_ != nullptr) return std::unexpected(ShellError::MenuUnavailable);
  std::weak_ptr<Impl> weak = weak_from_this();
  GtkWidget* bar = build_menu_bar(menus, [weak](PredefinedMenuItem kind) {
    if (auto self = weak.lock()) self->edit_main_page(kind);
  });
  // A new widget has a floating reference. Sinking it makes the reference the shell's own, so the
  // bar survives with no window to hold it until the destructor releases it.
  menu_bar_ = GTK_WIDGET(g_object_ref_sink(bar));
  if (auto main = find("main")) main->set_menu_bar(menu_bar_);
  return {};
}

void Shell::Impl::menu_chosen(const std::string& id) {
  if (menu_handler_) menu_handler_(*this, id);
}

// The editing items act on the front end's page, wherever its focus is.
void Shell::Impl::edit_main_page(PredefinedMenuItem kind) {
  auto main = find("main");
  if (!main || main->webview() == nullptr) return;
  // Anything other than cut, copy or paste ends as select all, so a further editing kind would
  // need its own branch here.
  const char* command = kind == PredefinedMenuItem::Cut     ? WEBKIT_EDITING_COMMAND_CUT
                        : kind == PredefinedMenuItem::Copy  ? WEBKIT_EDITING_COMMAND_COPY
                        : kind == PredefinedMenuItem::Paste ? WEBKIT_EDITING_COMMAND_PASTE
                                                            : WEBKIT_EDITING_COMMAND_SELECT_ALL;
  webkit_web_view_execute_editing_command(main->webview(), command);
}

// Comes with a code from exit and with none when the last window closes: exit(3) ends with 3, a
// closed last window with 0.
void Shell::Impl::request_exit(std::optional<int> code) {
  if (exiting_) return;
  RunEvent event = ExitRequestedEvent{.code = code};
  if (run_handler_) run_handler_(*this, event);
  // The handler answers by changing the event it was passed, and must leave the same alternative
  // in it: std::get throws for another one. Without a handler the flag keeps its initial value.
  if (std::get<ExitRequestedEvent>(event).prevented) return;
  finish(code.value_or(0));
}

void Shell::Impl::finish(int code) {
  // Set before anything else: from here run_on_main_thread refuses tasks, and the windows
  // destroyed below do not start a second exit.
  exiting_ = true;
  exit_code_ = code;
  RunEvent event = ExitEvent{.code = code};
  // The exit event goes out while the windows still exist, so the handler can reach them a last
  // time.
  if (run_handler_) run_handler_(*this, event);
  for (const auto& window : windows()) static_cast<ShellWindow&>(*window).destroy_now();
  if (window_states_) window_states_->save();
  // Gives back the hold that run took, then ends the loop.
  g_application_release(G_APPLICATION(application_));
  g_application_quit(G_APPLICATION(application_));
}

void Shell::Impl::on_activate() {
  // Windows defined to open at start come first, so the setup hook can look them up by label. One
  // that fails is logged and the others are still tried.
  if (++activations_ == 1) {
    for (const web::WindowConfig& config : context_.windows) {
      if (config.create_at_start) {
        if (auto created = create_window(config); !created) {
          core::log_error("shell.window_creation_failed", {{"label", config.label}});
        }
      }
    }
    if (setup_) setup_(*this);
  }
  // Sent on later activations as well as the first, but not once the exit has begun.
  RunEvent event = ReadyEvent{};
  if (run_handler_ && !exiting_) run_handler_(*this, event);
}

ShellBuilder::ShellBuilder() : config_(std::make_unique<Config>()) {}
// Defined here and not where the class is declared, because destroying or moving the pointer to
// Config needs its full definition. A moved-from builder holds no Config, so its setters must not
// be called.
ShellBuilder::~ShellBuilder() = default;
ShellBuilder::ShellBuilder(ShellBuilder&&) noexcept = default;
ShellBuilder& ShellBuilder::operator=(ShellBuilder&&) noexcept = default;

// Giving a callback is what turns the single-instance service on; without one build does not start
// it.
ShellBuilder& ShellBuilder::single_instance(SecondLaunchCallback callback) {
  config_->second_launch = std::move(callback);
  return *this;
}
ShellBuilder& ShellBuilder::native_dialogs() {
  config_->dialogs = true;
  return *this;
}
ShellBuilder& ShellBuilder::window_state() {
  config_->window_state = true;
  return *this;
}
ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  config_->setup = std::move(hook);
  return *this;
}
ShellBuilder& ShellBuilder::on_page_load(PageLoadHandler handler) {
  config_->page_load = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::on_window_event(WindowEventHandler handler) {
  config_->window_event = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::command_handler(std::shared_ptr<CommandHandler> handler) {
  config_->commands = std::move(handler);
  return *this;
}
// Replaces the process's own variables and account entry as the source of the folders, wholly and
// not field by field.
ShellBuilder& ShellBuilder::path_environment(PathEnvironment environment) {
  config_->environment = std::move(environment);
  return *this;
}
ShellBuilder& ShellBuilder::automation() {
  config_->automation = true;
  return *this;
}
ShellBuilder& ShellBuilder::external_links(std::function<void(const std::string& url)> open) {
  config_->external_links = std::move(open);
  return *this;
}

std::expected<std::unique_ptr<Shell>, ShellError> ShellBuilder::build(web::ShellContext context) {
  // Comes before every other GTK call in the build, and turns a missing display into an error
  // value instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(ShellError::DisplayUnavailable);
  keep_scrollbars_in_place();
  // The name the desktop shows for the program; services read the version
  // and the rest of the package information from the context.
  g_set_application_name(context.package.name.c_str());
  // A fresh token for each build. It goes into the bridge script of every window, and window_call
  // passes it to admits_call beside the one the page presented.
  auto token = core::random_hex(32);
  if (!token) return std::unexpected(ShellError::WindowCreation);

  // Needs the identifier, so it is built before the context is moved into the Impl. After that
  // move the code reads impl->context_ instead.
  PathResolver paths(context.identifier, config_->environment.value_or(PathEnvironment::from_process()));
  auto impl = std::make_shared<Shell::Impl>(std::move(context), std::move(paths));
  impl->bridge_token_ = std::move(*token);
  if (config_->second_launch) {
    // A strong pointer here would make a cycle, with the Impl owning the service, the service its
    // callback and the callback the Impl, and none would be freed.
    std::weak_ptr<Shell::Impl> weak = impl;
    impl->single_instance_ = SingleInstanceService::start(
        impl->context_.identifier,
        [weak, callback = *config_->second_launch](std::vector<std::string> arguments, std::string folder) {
          if (auto self = weak.lock()) callback(*self, std::move(arguments), std::move(folder));
        });
  }
  impl->script_dialogs_ = config_->dialogs;
  if (config_->window_state) impl->window_states_ = std::make_unique<WindowStateStore>(impl->paths_.app_data_dir());
  impl->setup_ = std::move(config_->setup);
  impl->page_load_ = std::move(config_->page_load);
  impl->window_event_ = std::move(config_->window_event);
  impl->commands_ = std::move(config_->commands);
  impl->automation_ = config_->automation;
  impl->external_links_ = std::move(config_->external_links);

  // The loop ends only when the shell says so, not when a window count
  // drops to zero before the main window exists.
  impl->application_ = gtk_application_new(impl->context_.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(impl->application_, "activate",
                   G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<Shell::Impl*>(self)->on_activate(); }),
                   impl.get());
  // Last, since it reads the paths and the automation flag set above.
  impl->prepare_web_context();
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

Shell::Shell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() {
  if (!impl_) return;
  // The windows were created with the Impl as their host, so they are destroyed here while it is
  // still whole.
  for (const auto& window : impl_->windows()) static_cast<ShellWindow&>(*window).destroy_now();
}

AppHandle& Shell::handle() { return *impl_; }

int Shell::run(RunEventHandler handler) {
  // Stored before the loop starts, because the first activation already reports readiness to it.
  impl_->run_handler_ = std::move(handler);
  // Keeps the loop alive with no window open; finish releases it.
  g_application_hold(G_APPLICATION(impl_->application_));
  // No arguments are passed, so GApplication does not interpret the command line. Its own return
  // value is dropped in favour of the code kept by finish.
  g_application_run(G_APPLICATION(impl_->application_), 0, nullptr);
  return impl_->exit_code_;
}

}  // namespace vz::app::shell
