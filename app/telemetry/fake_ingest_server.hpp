/*
 * One request is served per connection: accept re-arms itself, read parses the request, and record
 * stores it and then either answers or parks the connection. The test's threads and the io thread
 * share the recorded requests and the answer settings under one mutex, and a condition variable
 * wakes a waiting test. The settings are looked at when a request is recorded, so a test chooses
 * them before it causes the traffic.
 */
#pragma once

// A stand-in for the hosted error tracker's ingest service, for tests: an
// HTTP/1.1 server on 127.0.0.1 at an ephemeral port that records every
// request and answers with the status the test chose, or holds requests
// unanswered to play a hung service. Runs on its own thread; the destructor
// stops it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace vz::testing {

class FakeIngestServer {
 public:
  struct Request {
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  FakeIngestServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // The first accept is queued before the thread starts, because run returns at once when the
    // io_context has no work.
    accept();
    // Started in the constructor body, when every member exists, since the handlers use members
    // declared after thread_.
    thread_ = std::thread([this] { io_.run(); });
  }

  ~FakeIngestServer() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& held : held_) held->socket.close(ignored);
      held_.clear();
    });
    io_.stop();
    thread_.join();
  }

  // The constructor binds port 0, which lets the system pick a free port, so the real number has
  // to be read back from the acceptor.
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // "http://<key>@127.0.0.1:<port>/<project>"
  std::string endpoint(const std::string& key = "0123456789abcdef0123456789abcdef",
                       const std::string& project = "42") const {
    return "http://" + key + "@127.0.0.1:" + std::to_string(port()) + "/" + project;
  }

  void answer_with(int status, std::map<std::string, std::string> headers = {}) {
    std::lock_guard lock(mutex_);
    status_ = status;
    response_headers_ = std::move(headers);
  }
  void hold_requests() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until `count` requests arrived, at most `timeout`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping and counts from the server's start: after two
    // requests, waiting for 3 waits for one more.
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }

 private:
  // Owns what the asynchronous read and write refer to; each pending handler holds a shared_ptr to
  // it, so the buffers outlive the operation.
  struct Connection {
    explicit Connection(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
    boost::asio::ip::tcp::socket socket;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> request;
    boost::beast::http::response<boost::beast::http::string_body> response;
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      read(std::make_shared<Connection>(std::move(socket)));
      accept();
    });
  }

  void read(std::shared_ptr<Connection> connection) {
    boost::beast::http::async_read(connection->socket, connection->buffer, connection->request,
                                   [this, connection](boost::system::error_code ec, std::size_t) {
                                     if (ec) return;
                                     record(connection);
                                   });
  }

  void record(const std::shared_ptr<Connection>& connection) {
    Request request;
    request.target = std::string(connection->request.target());
    for (const auto& field : connection->request) {
      std::string name(field.name_string());
      // HTTP header names are case-insensitive, so "Content-Type" is stored as "content-type"
      // whatever the client sent; a repeated name keeps its last value.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request.headers[name] = std::string(field.value());
    }
    request.body = connection->request.body();
    bool hold = false;
    int status = 200;
    std::map<std::string, std::string> headers;
    {
      // Settings are copied out under the lock so that the answer is built and sent without
      // holding it.
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      hold = hold_;
      status = status_;
      headers = response_headers_;
    }
    arrived_.notify_all();
    if (hold) {
      // Without this stored pointer the connection would be destroyed once the handler returns,
      // and the client would see a close instead of silence.
      held_.push_back(connection);
      return;
    }
    auto& response = connection->response;
    response.version(11);
    response.result(static_cast<unsigned>(status));
    for (const auto& [name, value] : headers) response.set(name, value);
    // Set after the test's headers, so it replaces a connection header given among them.
    response.set(boost::beast::http::field::connection, "close");
    response.body() = "{}";
    // Computes Content-Length from the body, 2 for "{}", so it has to follow the body assignment.
    response.prepare_payload();
    boost::beast::http::async_write(connection->socket, response, [connection](boost::system::error_code, std::size_t) {
      boost::system::error_code ignored;
      connection->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    });
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::shared_ptr<Connection>> held_;  // io thread only
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Request> requests_;
  int status_ = 200;
  std::map<std::string, std::string> response_headers_;
  bool hold_ = false;
};

}  // namespace vz::testing
