/*
 * Runs a small HTTP/1.1 server, plain or under TLS, on one background thread inside the test
 * process. The constructor binds and listens before it starts the thread, so a client can connect
 * as soon as it returns. The thread takes one connection at a time: it reads a single request,
 * records it, answers with the next scripted response or 204, and closes. Recorded requests and
 * the script are shared with callers under one mutex, and a condition variable wakes those who
 * wait for arrivals. Destruction wakes the thread through a pipe and joins it before the
 * descriptors close.
 */
#include "telemetry/loopback_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "telemetry/telemetry_aggregator.h"

namespace velquin::testing {

// Keeps OpenSSL types out of the header. The destructor also frees the context when the receiver's
// constructor throws, since tls_ is already a complete member by then.
struct LoopbackReceiver::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() {
    if (context != nullptr) SSL_CTX_free(context);
  }
};

namespace {

std::string Lowercase(std::string text) {
  // The parameter is unsigned because std::tolower is undefined for negative values, which a plain
  // char above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Text of blanks gives "". A lone "\r" does too: begin is 0 and end is npos, so the length npos -
// 0 + 1 wraps to 0.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  size_t end = text.find_last_not_of(" \t\r");
  return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

// One connection, plain or TLS.
class Connection {
 public:
  // Takes ownership of both handles; a null `ssl` means plain HTTP.
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Connection() {
    if (ssl_ != nullptr) {
      // The shutdown still writes to the socket, so it comes before the close. SSL_free leaves the
      // descriptor open, because SSL_set_fd does not hand over its ownership.
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    close(fd_);
  }

  // Appends what arrives to `buffer`; false on end of stream or error.
  bool ReadSome(std::string& buffer) {
    char chunk[16384];
    long n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof(chunk)) : read(fd_, chunk, sizeof(chunk));
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  void WriteAll(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      long n = ssl_ != nullptr ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                               : write(fd_, data.data() + done, data.size() - done);
      // Gives up silently: a client that has gone or stalls past the time-out just misses the rest
      // of the answer.
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  SSL* ssl_;
};

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Tells a port held by a live listener from one that could not be bound for another reason.
bool AcceptsConnections(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return connected;
}

}  // namespace

std::string LoopbackReceiver::Request::Header(const std::string& lowercase_name) const {
  auto it = headers.find(lowercase_name);
  return it == headers.end() ? "" : it->second;
}

LoopbackReceiver::LoopbackReceiver(uint16_t port, std::optional<TlsFiles> tls) {
  // A client that hangs up early must not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    tls_ = std::make_unique<Tls>();
    tls_->context = SSL_CTX_new(TLS_server_method());
    if (tls_->context == nullptr ||
        SSL_CTX_use_certificate_chain_file(tls_->context, tls->certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->context, tls->private_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("receiver: cannot load " + tls->certificate);
    }
  }

  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("receiver: socket failed");
  int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Has to be set before bind, and by every socket that shares the port. A port picked by the
  // system stays exclusive to this receiver.
  if (port != 0) setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listen_fd_, 64) != 0) {
    // Saved first, because close may overwrite errno.
    int error = errno;
    close(listen_fd_);
    throw std::runtime_error(std::string("receiver: cannot listen: ") + std::strerror(error));
  }
  socklen_t length = sizeof(address);
  // With port 0 the system chooses the number during bind, and this reads it back for Url() and
  // port().
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);

  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    close(listen_fd_);
    throw std::runtime_error("receiver: pipe failed");
  }
  // Started last, so Serve finds the sockets, the pipe and the TLS context ready.
  thread_ = std::thread(&LoopbackReceiver::Serve, this);
}

LoopbackReceiver::~LoopbackReceiver() {
  char byte = 0;
  if (write(stop_pipe_[1], &byte, 1) < 0) {
    // The thread still ends when the pipe closes below.
  }
  // Joined before the descriptors close, since Serve polls them and a closed number could be
  // reused elsewhere in the process. A connection being handled is finished first.
  thread_.join();
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  close(listen_fd_);
}

std::unique_ptr<LoopbackReceiver> LoopbackReceiver::ForBuildEndpoint() {
  const std::string url = velquin::internal::TelemetryAggregator::BuildSettings().url;
  // scheme://host:port/path
  size_t host = url.find("://");
  size_t colon = url.find(':', host + 3);
  size_t slash = url.find('/', host + 3);
  if (host == std::string::npos || colon == std::string::npos || colon > slash) {
    throw std::runtime_error("receiver: the build's endpoint has no port: " + url);
  }
  const auto port = static_cast<uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
  try {
    return std::make_unique<LoopbackReceiver>(port);
  } catch (const std::runtime_error&) {
    // If something answers on the port, it will take the telemetry and no receiver is needed here.
    // Otherwise the failure is real and goes on to the caller.
    if (AcceptsConnections(port)) return nullptr;
    throw;
  }
}

std::string LoopbackReceiver::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackReceiver::Script(std::vector<Response> responses) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces answers left over from an earlier script instead of adding to them.
  script_.assign(responses.begin(), responses.end());
}

std::vector<LoopbackReceiver::Request> LoopbackReceiver::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t LoopbackReceiver::RequestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

bool LoopbackReceiver::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void LoopbackReceiver::Serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so a stop wins over connections that are still waiting.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that stalls must not hold the receiver for long.
    timeval timeout{2, 0};
    // The limit holds for each single read or write, the handshake's included, not for the
    // connection as a whole.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    HandleConnection(fd);
  }
}

void LoopbackReceiver::HandleConnection(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      // OpenSSL's error queue belongs to the thread, and this thread serves every connection, so
      // old entries would carry over to the next one.
      ERR_clear_error();
      SSL_free(ssl);
      close(fd);
      return;
    }
  }
  // From here on the connection owns both handles, so every return below closes them.
  Connection connection(fd, ssl);

  std::string buffer;
  size_t header_end;
  while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!connection.ReadSome(buffer)) return;
  }

  Request request;
  request.arrival = std::chrono::steady_clock::now();
  std::string head = buffer.substr(0, header_end);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t space1 = request_line.find(' ');
  size_t space2 = request_line.find(' ', space1 + 1);
  // For "POST /v1/telemetry/events HTTP/1.1" the spaces are at 4 and 25, so the path is the 20
  // characters from index 5.
  request.method = request_line.substr(0, space1);
  request.path = request_line.substr(space1 + 1, space2 - space1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // Only the first colon splits, so values may contain more. The multimap keeps repeated
      // headers, which lets tests check that one was sent just once.
      request.headers.emplace(Lowercase(Trim(line.substr(0, colon))), Trim(line.substr(colon + 1)));
    }
    pos = next + 2;
  }

  size_t content_length = 0;
  if (auto length = request.Header("content-length"); !length.empty()) content_length = std::stoul(length);
  // curl may hold back a large body until it gets this interim answer or its own wait runs out.
  if (Lowercase(request.Header("expect")) == "100-continue") {
    connection.WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
  }
  // The reads above may already have taken part of the body along with the headers.
  std::string body = buffer.substr(header_end + 4);
  while (body.size() < content_length) {
    if (!connection.ReadSome(body)) return;
  }
  request.body = body.substr(0, content_length);

  // Recorded before the answer, so a caller that saw its post accepted sees it here.
  Response response;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A request cut off earlier has returned by now, so it neither uses up a scripted answer nor
    // counts as arrived.
    if (!script_.empty()) {
      response = script_.front();
      script_.pop_front();
    }
    requests_.push_back(std::move(request));
  }
  arrived_.notify_all();
  // Statuses 1xx, 204 and 304 carry no body by definition. For others the zero length tells the
  // client that the answer is complete.
  const bool has_body = response.status >= 200 && response.status != 204 && response.status != 304;
  connection.WriteAll("HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) +
                      "\r\n" + response.extra_headers + (has_body ? "Content-Length: 0\r\n" : "") +
                      "Connection: close\r\n\r\n");
}

}  // namespace velquin::testing
