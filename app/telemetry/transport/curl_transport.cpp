/*
 * Sends telemetry events over HTTP from one background thread, so that callers never wait on the
 * network. send puts an event in a bounded queue; the worker takes one at a time, posts it as an
 * envelope and notes any back-off the service asks for. Both sides meet in Shared, whose mutex and
 * condition variable also let flush and close wait for the queue to drain. close must set abort
 * before it wakes the multi handle, and must release the mutex before it joins, because the worker
 * needs both to finish.
 */
#include "app/telemetry/transport/curl_transport.hpp"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "libs/core/log.hpp"
#include "platform/network/curl_easy.hpp"

namespace vz::app::telemetry {

// Owned jointly by the transport and the worker. The mutex guards queue, in_flight, stopping,
// worker_done and backoff_until; options is set before the worker starts and only read afterwards.
struct CurlTransport::Shared {
  CurlTransportOptions options;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Event> queue;
  bool in_flight = false;
  bool stopping = false;           // no new work; the worker ends when the queue is empty
  // Atomic because perform reads it without the mutex while a request is running.
  std::atomic<bool> abort{false};  // end the request in flight now
  bool worker_done = false;
  core::SteadyTime backoff_until{};
  // One multi handle for the worker's requests, so that close can wake a
  // request that is waiting on the network and have it end at once.
  CURLM* multi = nullptr;
  std::thread worker;

  // Runs when the last owner lets go, so the multi handle outlives each request made on it.
  ~Shared() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  // Call with the mutex held. A worker that has ended, or never started, counts as idle, so nobody
  // waits for progress that cannot come.
  bool idle() const { return (queue.empty() && !in_flight) || worker_done; }
};

namespace {

constexpr std::chrono::seconds kDefaultBackoff{60};
constexpr std::chrono::seconds kMaxBackoff{3600};

const core::Clock& clock_of(const CurlTransportOptions& options) { return *options.clock; }

// A status of 0 means that no complete answer arrived. retry_after stays empty unless the header
// held a usable number of seconds.
struct Answer {
  long status = 0;
  std::optional<std::chrono::seconds> retry_after;
};

// Reporting the full size tells libcurl that the body was consumed; a smaller number would fail
// the transfer. Without a callback libcurl would write the body to standard output.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Called by libcurl once per header line. The data has no terminating zero, hence the view with an
// explicit length. Names are compared without regard to case, as HTTP requires.
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
  std::string_view line(data, size * count);
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size()) {
    bool matches = true;
    for (std::size_t i = 0; i < kName.size(); ++i) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kName[i]) matches = false;
    }
    if (matches) {
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      long long seconds = 0;
      // Parsing stops at the first non-digit, so "30\r\n" gives 30. A date or an overflowing
      // number fails and leaves retry_after empty, which leads to the 60 second default; 7200 is
      // cut to 3600.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (ec == std::errc() && end != value.data() && seconds >= 0) {
        static_cast<Answer*>(user)->retry_after = std::min(std::chrono::seconds(seconds), kMaxBackoff);
      }
    }
  }
  return size * count;
}

// Runs one request on the worker's multi handle until it completes or the
// transport is closed; true when it completed.
bool perform(CurlTransport::Shared& shared, CURL* curl) {
  constexpr int kPollMs = 1'000;
  // The handle is taken off again on each path below, so the multi handle holds one request at a
  // time and a finished message can only belong to this one.
  if (curl_multi_add_handle(shared.multi, curl) != CURLM_OK) return false;
  bool completed = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(shared.multi, &running) != CURLM_OK) break;
    int left = 0;
    if (CURLMsg* message = curl_multi_info_read(shared.multi, &left); message && message->msg == CURLMSG_DONE) {
      completed = message->data.result == CURLE_OK;
      break;
    }
    // Checked after looking for a result, so a request that has just finished still counts. A
    // wake-up sent before the poll begins makes that poll return at once, so it is not lost.
    if (shared.abort.load()) break;
    if (curl_multi_poll(shared.multi, nullptr, 0, kPollMs, nullptr) != CURLM_OK) break;
  }
  curl_multi_remove_handle(shared.multi, curl);
  return completed;
}

Answer post(CurlTransport::Shared& shared, const std::string& body) {
  Answer answer;
  const CurlTransportOptions& options = shared.options;
  // Plain HTTP only to a service on this machine (a local relay or a test).
  const bool plain = allows_plain_http(options.endpoint.store_url);
  auto easy = platform::CurlEasy::create({.url = options.endpoint.store_url,
                                          .protocols = plain ? "http" : "https",
                                          .user_agent = options.client_name,
                                          .connect_timeout = options.connect_timeout,
                                          .total_timeout = options.request_timeout});
  if (!easy) return answer;
  // A header name with nothing after the colon makes libcurl leave that header out, so the post
  // does not pause for a "100 Continue".
  if (!easy->add_header("Content-Type: application/x-sentry-envelope") ||
      !easy->add_header("X-Sentry-Auth: " + options.endpoint.auth_header(options.client_name)) ||
      !easy->add_header("Expect:")) {
    return answer;
  }
  CURL* curl = static_cast<CURL*>(easy->native());
  // libcurl keeps this pointer and does not copy the body, so body must live until perform
  // returns. The temporary made in deliver does.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, read_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  if (perform(shared, curl)) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

void deliver(CurlTransport::Shared& shared, const Event& event) {
  const core::Clock& clock = clock_of(shared.options);
  Answer answer = post(shared, envelope_body(event, clock.now_unix_ms()));
  // A failed request has status 0 and sets no back-off. The period runs on the monotonic clock, so
  // a change of the wall clock cannot stretch or shorten it.
  if (answer.status == 429) {
    std::lock_guard lock(shared.mutex);
    shared.backoff_until = clock.now_monotonic() + answer.retry_after.value_or(kDefaultBackoff);
  }
  if (shared.options.debug) core::log_debug("telemetry.event_posted", {{"status", answer.status}});
}

// Holds the mutex except while delivering, so send, flush and close are not blocked by a slow
// network. in_flight covers the gap in which the event has left the queue but has not been posted;
// without it flush would report success too early.
void run_worker(std::shared_ptr<CurlTransport::Shared> shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->changed.wait(lock, [&] { return !shared->queue.empty() || shared->stopping; });
    if (shared->queue.empty() || shared->abort) break;
    Event event = std::move(shared->queue.front());
    shared->queue.pop_front();
    shared->in_flight = true;
    lock.unlock();
    deliver(*shared, event);
    lock.lock();
    shared->in_flight = false;
    shared->changed.notify_all();
  }
  // After an abort, events may still be queued. They are dropped here, before worker_done tells
  // waiters that nothing more will happen.
  shared->queue.clear();
  shared->worker_done = true;
  shared->changed.notify_all();
}

}  // namespace

std::shared_ptr<CurlTransport> CurlTransport::start(CurlTransportOptions options) {
  platform::init_curl_once();
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  shared->multi = curl_multi_init();
  // If the multi handle or the thread cannot be created, the transport is still returned, with
  // worker_done set: send then drops events and flush succeeds at once. No lock is needed there,
  // as no other thread exists yet.
  try {
    if (shared->multi == nullptr) throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
    shared->worker = std::thread(run_worker, shared);
  } catch (const std::system_error&) {
    core::log_warn("telemetry.transport_unavailable");
    shared->worker_done = true;
  }
  return std::shared_ptr<CurlTransport>(new CurlTransport(std::move(shared)));
}

CurlTransport::CurlTransport(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// A zero timeout abandons whatever is queued. After an earlier close this returns at once.
CurlTransport::~CurlTransport() { close(std::chrono::milliseconds(0)); }

void CurlTransport::send(Event event) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->stopping || shared_->worker_done) return;
  if (shared_->queue.size() >= shared_->options.queue_capacity) return;
  // Events are refused on entry during a back-off; those already queued are still posted.
  if (clock_of(shared_->options).now_monotonic() < shared_->backoff_until) return;
  shared_->queue.push_back(std::move(event));
  shared_->changed.notify_all();
}

bool CurlTransport::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  // After close nothing more will be sent: what was queued is given up.
  return shared_->changed.wait_for(lock, timeout, [&] { return shared_->idle() || shared_->stopping; });
}

void CurlTransport::close(std::chrono::milliseconds timeout) {
  // Real time, not the clock from the options, so a manual clock in a test cannot make close wait
  // forever.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::unique_lock lock(shared_->mutex);
    if (shared_->stopping) return;
    // Waits for the queue to drain first, with the worker still posting, and only then stops it.
    // New events are still accepted during this wait.
    shared_->changed.wait_until(lock, deadline, [&] { return shared_->idle(); });
    shared_->stopping = true;
    shared_->abort = true;
    shared_->changed.notify_all();
  }
  // A request still in flight is woken and abandoned, so the join is short;
  // the worker never outlives the transport (nor the statics it uses at exit).
  if (shared_->multi != nullptr) curl_multi_wakeup(shared_->multi);
  if (shared_->worker.joinable()) shared_->worker.join();
}

}  // namespace vz::app::telemetry
