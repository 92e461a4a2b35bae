// A small HTTP(S) server on 127.0.0.1 for tests that post telemetry. It
// records every request and answers from a script of responses, then 204.
// Any suite whose code destroys an aggregator can run one on the build's
// port (LoopbackReceiver::ForBuildEndpoint) so final flushes return at once.
//
// Thread safety: the server runs on its own thread; every public method may
// be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velquin::testing {

class LoopbackReceiver {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;  // names lowercased
    std::string body;
    std::chrono::steady_clock::time_point arrival;

    std::string Header(const std::string& lowercase_name) const;
  };

  struct Response {
    int status = 204;
    std::string extra_headers;  // "Name: value\r\n" lines
  };

  struct TlsFiles {
    std::string certificate;  // PEM
    std::string private_key;  // PEM
  };

  // Port 0 picks a free port. With a fixed port the socket is shared
  // (SO_REUSEPORT) so that several test processes can serve the same one.
  explicit LoopbackReceiver(uint16_t port = 0, std::optional<TlsFiles> tls = std::nullopt);
  ~LoopbackReceiver();

  LoopbackReceiver(const LoopbackReceiver&) = delete;
  LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

  // Listens on the port of the build's telemetry endpoint (plain HTTP).
  // Null when another listener already holds that port without sharing it
  // (for instance the Python suite's receiver), which then does the answering.
  static std::unique_ptr<LoopbackReceiver> ForBuildEndpoint();

  uint16_t port() const { return port_; }
  // "http(s)://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path = "/v1/telemetry/events") const;

  // The next requests get these answers, in order; then 204 again.
  void Script(std::vector<Response> responses);

  std::vector<Request> Requests() const;
  size_t RequestCount() const;
  // Waits until at least `n` requests have arrived; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Tls;

  void Serve();
  void HandleConnection(int fd);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::unique_ptr<Tls> tls_;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Request> requests_;
  std::deque<Response> script_;

  std::thread thread_;
};

}  // namespace velquin::testing
