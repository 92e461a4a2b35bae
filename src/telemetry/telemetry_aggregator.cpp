/*
 * Turns recorded counts and errors into JSON events and posts them with libcurl from a background
 * thread. Callers add to a count map and an error list, each under its own mutex. WorkerLoop wakes
 * at an interval and runs Flush, which empties both, joins the result to what earlier flushes
 * could not deliver and hands the batch to SendEvents. A batch that fails goes back to the retry
 * queue for the next flush. The destructor joins the worker before its own last Flush, and a
 * forked child skips both.
 */
#include "telemetry/telemetry_aggregator.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <pthread.h>
#include <unistd.h>

#include "telemetry/stderr_line.h"

#ifndef VELQUIN_TELEMETRY_ENDPOINT
#error "VELQUIN_TELEMETRY_ENDPOINT must be defined by the build"
#endif
#ifndef VELQUIN_TELEMETRY_HTTPS_ONLY
#define VELQUIN_TELEMETRY_HTTPS_ONLY 0
#endif

namespace velquin::internal {

using json = nlohmann::json;

// Deriving from the vector lets the header forward-declare the type, so code that includes it does
// not need the JSON library.
struct TelemetryAggregator::EventList : std::vector<json> {
  using std::vector<json>::vector;
};

namespace {

constexpr std::string_view kEndpoint = VELQUIN_TELEMETRY_ENDPOINT;
constexpr bool kHttpsOnly = VELQUIN_TELEMETRY_HTTPS_ONLY != 0;
// Checked at compile time, so a build that requires HTTPS cannot be made with a plain HTTP
// endpoint.
static_assert(!kHttpsOnly || kEndpoint.starts_with("https://"),
              "a build that requires HTTPS needs an https:// telemetry endpoint");
constexpr std::string_view kEventsPath = "/v1/telemetry/events";

constexpr size_t kMaxPendingErrors = 128;
constexpr size_t kMaxRetryEvents = 1000;
constexpr size_t kMaxDescriptionBytes = 256;
constexpr long kTransferTimeoutSeconds = 10;
constexpr long kConnectTimeoutSeconds = 5;
constexpr int kAttempts = 3;

constexpr const char* kCaBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
    "/usr/share/ssl/certs/ca-bundle.crt", "/usr/local/share/certs/ca-root-nss.crt",
    "/etc/ssl/cert.pem",
};

// Aggregators alive now; the library is torn down at exit only when none is,
// since a worker left running at exit may still be inside a transfer.
std::atomic<int> live_aggregators{0};

void CleanUpHttpLibraryAtExit() {
  if (live_aggregators.load() == 0) curl_global_cleanup();
}

const char* WireName(int32_t code) {
  switch (static_cast<TelemetryEventType>(code)) {
    case TelemetryEventType::Get: return "get";
    case TelemetryEventType::Upsert: return "upsert";
    case TelemetryEventType::Query: return "query";
    case TelemetryEventType::Delete: return "delete";
  }
  // Reached only for a code that matches no enumerator.
  return "unknown";
}

// The longest prefix of at most 256 bytes that does not end inside a UTF-8
// sequence. Bytes that are not UTF-8 are cut as they fall; the serialiser
// replaces them.
std::string CutDescription(const std::string& message) {
  if (message.size() <= kMaxDescriptionBytes) return message;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(message[i]); };
  // The lead byte of the last sequence that starts before the cut.
  size_t lead = kMaxDescriptionBytes - 1;
  // A UTF-8 sequence has at most three continuation bytes (10xxxxxx), so three steps back are
  // enough to reach its lead byte.
  for (int steps = 0; steps < 3 && lead > 0 && (byte(lead) & 0xC0) == 0x80; ++steps) --lead;
  size_t length = 1;
  if ((byte(lead) & 0xE0) == 0xC0) {
    length = 2;
  } else if ((byte(lead) & 0xF0) == 0xE0) {
    length = 3;
  } else if ((byte(lead) & 0xF8) == 0xF0) {
    length = 4;
  }
  // With a three-byte character starting at byte 254, 254 + 3 = 257 exceeds 256 and the cut falls
  // at 254, dropping the character whole. Starting at 253 it ends exactly at 256 and is kept.
  const size_t cut = lead + length > kMaxDescriptionBytes ? lead : kMaxDescriptionBytes;
  return message.substr(0, cut);
}

// A header value may not carry a line break; the key goes into one verbatim.
std::string StripLineBreaks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

int32_t SaturatingAdd(int32_t a, int32_t b) {
  // Summed in 64 bits so that the addition itself cannot overflow. Only the upper end is clamped,
  // which suffices because RecordEventCount rejects amounts below 1.
  int64_t sum = static_cast<int64_t>(a) + b;
  return static_cast<int32_t>(std::min<int64_t>(sum, std::numeric_limits<int32_t>::max()));
}

uint32_t ReadSeed() {
  uint32_t seed = 0;
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  // If the device cannot be opened or gives fewer than four bytes, the read fails and the seed
  // comes from std::random_device instead.
  if (urandom.read(reinterpret_cast<char*>(&seed), sizeof(seed))) return seed;
  return std::random_device{}();
}

struct UuidSource {
  std::mutex mutex;
  std::mt19937 engine{ReadSeed()};
};

// Never destroyed: the worker of an aggregator still alive at exit may draw.
// fork() takes its lock first, so that a child never inherits it held by a
// thread it does not have, and the child draws from a new seed, not the
// sequence the parent goes on drawing.
UuidSource& SharedUuidSource() {
  static UuidSource* source = [] {
    auto* made = new UuidSource();
    // The three handlers run before the fork, after it in the parent, and after it in the child.
    // Registering them inside the static initialiser makes this happen once per process.
    pthread_atfork([] { SharedUuidSource().mutex.lock(); },
                   [] { SharedUuidSource().mutex.unlock(); },
                   [] {
                     UuidSource& child = SharedUuidSource();
                     child.engine.seed(ReadSeed());
                     child.mutex.unlock();
                   });
    return made;
  }();
  return *source;
}

// Deleter for unique_ptr; it frees the whole header list, not just its first node.
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string Decimal(long long value) { return std::to_string(value); }

}  // namespace

// Four 32-bit draws are taken under one lock and formatted after it is released.
std::string GenerateUuid() {
  uint32_t a, b, c, d;
  {
    UuidSource& source = SharedUuidSource();
    std::lock_guard<std::mutex> lock(source.mutex);
    a = source.engine();
    b = source.engine();
    c = source.engine();
    d = source.engine();
  }
  char text[37];
  // Fixed bits are set by masking and adding: b = 0x12345678 gives "1234-4678", where the 4 is the
  // version digit. The mask 0x3FFF plus 0x8000 keeps the fourth group between 8000 and bfff, the
  // standard variant. The text has 36 characters, and the buffer's 37th byte holds the terminator.
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%04x%08x", a, b >> 16,
                (b & 0x0FFFu) + 0x4000u, ((c >> 16) & 0x3FFFu) + 0x8000u, c & 0xFFFFu, d);
  return std::string(text, 36);
}

// libcurl aborts the transfer with a write error if the callback returns any other number than it
// was given.
size_t DiscardResponseBody(char*, size_t size, size_t count, void*) { return size * count; }

void InitialiseHttpLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The exit handler is registered only after a successful initialisation, so the clean-up has a
    // matching init.
    if (curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) std::atexit(CleanUpHttpLibraryAtExit);
  });
}

TelemetryAggregator::Settings TelemetryAggregator::BuildSettings() {
  Settings settings;
  // Trailing slashes are removed because kEventsPath begins with one; otherwise the URL would
  // contain a double slash.
  std::string_view base = kEndpoint;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  settings.url = std::string(base) + std::string(kEventsPath);
  settings.https_only = kHttpsOnly;
  return settings;
}

TelemetryAggregator::TelemetryAggregator(const std::string& api_key)
    : TelemetryAggregator(api_key, BuildSettings()) {}

TelemetryAggregator::TelemetryAggregator(const std::string& api_key, Settings settings)
    : api_key_(StripLineBreaks(api_key)),
      settings_(std::move(settings)),
      owner_pid_(getpid()),
      wake_(std::make_unique<std::condition_variable>()),
      retry_queue_(std::make_unique<EventList>()) {
  // Passed settings can tighten the rule but not relax it: a build that requires HTTPS overrides a
  // false value here.
  settings_.https_only = settings_.https_only || kHttpsOnly;

  // The global initialisation is not thread-safe and curl_easy_init would
  // otherwise run it implicitly; do it once, before the first handle.
  InitialiseHttpLibrary();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("[Telemetry] Failed to initialize curl handle");
  curl_ = curl;
  // Counted only once the handle exists. Each path that cleans up the handle lowers the count
  // again.
  ++live_aggregators;

  // The worker must not receive signals from the resolver's time-outs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.ca_file.c_str());
  } else {
    // The first bundle that can be opened wins. If none can, the option is left unset and
    // libcurl's built-in default applies.
    for (const char* bundle : kCaBundles) {
      if (std::ifstream(bundle).is_open()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
        break;
      }
    }
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Events go to the configured endpoint and nowhere else.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  const char* protocols = settings_.https_only ? "https" : "http,https";
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
#else
  long mask = settings_.https_only ? CURLPROTO_HTTPS : (CURLPROTO_HTTP | CURLPROTO_HTTPS);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS, mask);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, mask);
  (void)protocols;
#endif

  // One entry per event type is made up front; Flush later zeroes the values and leaves the
  // entries in place.
  for (int32_t code = 0; code <= 3; ++code) event_counts_[code] = 0;
  pending_errors_.reserve(kMaxPendingErrors);

  stop_ = false;
  try {
    worker_ = std::thread(&TelemetryAggregator::WorkerLoop, this);
  } catch (...) {
    // The destructor does not run when the constructor throws, so the raw handle and the live
    // count must be undone here.
    curl_easy_cleanup(curl);
    curl_ = nullptr;
    --live_aggregators;
    throw;
  }
}

TelemetryAggregator::~TelemetryAggregator() {
  if (getpid() != owner_pid_) {
    // A copy inherited through fork(): no worker to join, and cleaning up the
    // handle would close connections the parent still uses.
    if (worker_.joinable()) worker_.detach();
    static_cast<void>(wake_.release());
    // live_aggregators is left as it was, so the child's exit handler also skips the library's
    // global clean-up.
    curl_ = nullptr;
    return;
  }
  if (!stop_.exchange(true)) {
    {
      // The worker tests stop_ while holding this mutex. Taking it before notifying rules out a
      // wake-up sent between that test and the start of the wait, which would leave the worker
      // asleep until its interval ended.
      std::lock_guard<std::mutex> lock(wake_mutex_);
      wake_->notify_all();
    }
    if (worker_.joinable()) worker_.join();
    try {
      // The worker has been joined, so this flush has no rival and picks up whatever it left,
      // including events waiting for a retry.
      Flush();
    } catch (...) {
      // A destructor must not throw; what could not be sent is lost.
    }
  }
  if (curl_ != nullptr) {
    curl_easy_cleanup(static_cast<CURL*>(curl_));
    curl_ = nullptr;
    --live_aggregators;
  }
}

void TelemetryAggregator::RecordEventCount(TelemetryEventType type, int32_t amount) {
  if (amount < 1) return;
  std::lock_guard<std::mutex> lock(counts_mutex_);
  int32_t& count = event_counts_[static_cast<int32_t>(type)];
  count = SaturatingAdd(count, amount);
}

void TelemetryAggregator::RecordError(const std::string& message) {
  if (message.empty()) return;
  ErrorEvent event{message, static_cast<int64_t>(std::time(nullptr))};
  std::lock_guard<std::mutex> lock(errors_mutex_);
  // At the limit of 128 the front entry, the oldest, makes room, so the vector stays within its
  // reserved capacity.
  if (pending_errors_.size() >= kMaxPendingErrors) pending_errors_.erase(pending_errors_.begin());
  pending_errors_.push_back(std::move(event));
}

void TelemetryAggregator::WorkerLoop() {
  while (true) {
    // Taken afresh after each flush, so the interval is a pause between flushes: with 10 seconds
    // and a flush lasting 3, flushes start 13 seconds apart.
    const auto cycle_start = std::chrono::steady_clock::now();
    if (stop_) return;
    {
      std::unique_lock<std::mutex> lock(wake_mutex_);
      // The predicate keeps a spurious wake-up from causing an early flush; only the deadline or
      // stop_ ends the wait.
      wake_->wait_until(lock, cycle_start + settings_.flush_interval, [this] { return stop_.load(); });
    }
    if (stop_) return;
    // An exception leaving the thread function would terminate the process, so a failed flush ends
    // only its own cycle.
    try {
      Flush();
    } catch (const std::exception& e) {
      WriteStderrLine(std::string("[Telemetry] Flush failed: ") + e.what());
    } catch (...) {
      WriteStderrLine("[Telemetry] Flush failed");
    }
  }
}

void TelemetryAggregator::Flush() {
  const auto flush_time = static_cast<uint64_t>(std::time(nullptr));

  // Counts are copied out and zeroed under the lock, and the JSON is built after it is released,
  // so recorders wait only briefly. The ordered map also puts the events in code order.
  std::map<int32_t, int32_t> counts;
  {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    for (auto& [code, count] : event_counts_) {
      if (count > 0) {
        counts[code] = count;
        count = 0;
      }
    }
  }
  EventList fresh;
  for (const auto& [code, count] : counts) {
    json event = json::object();
    // The identifier is given once, here, and stays with the event through every later resend.
    event["uuid"] = GenerateUuid();
    event["type"] = WireName(code);
    event["count"] = count;
    event["timestamp"] = flush_time;
    fresh.push_back(std::move(event));
  }

  std::vector<ErrorEvent> errors;
  {
    std::lock_guard<std::mutex> lock(errors_mutex_);
    errors.swap(pending_errors_);
    // The swap leaves the member with an empty vector without capacity; this restores the
    // reservation made in the constructor.
    pending_errors_.reserve(kMaxPendingErrors);
  }
  for (const ErrorEvent& error : errors) {
    json event = json::object();
    event["uuid"] = GenerateUuid();
    event["type"] = "error";
    event["description"] = CutDescription(error.message);
    event["timestamp"] = static_cast<uint64_t>(error.time);
    fresh.push_back(std::move(event));
  }

  EventList batch;
  {
    std::lock_guard<std::mutex> lock(retry_mutex_);
    // Waiting retries are enough to cause a send, even when nothing new was recorded.
    if (retry_queue_->empty() && fresh.empty()) return;
    // Older events go first and fresh ones behind them; the trimming below relies on this order.
    // The mutex is released before the network is used.
    batch.swap(*retry_queue_);
    batch.insert(batch.end(), std::make_move_iterator(fresh.begin()),
                 std::make_move_iterator(fresh.end()));
  }

  if (SendEvents(batch)) return;

  std::lock_guard<std::mutex> lock(retry_mutex_);
  const size_t queued = retry_queue_->size();
  const size_t n = batch.size();
  if (queued + n <= kMaxRetryEvents) {
    retry_queue_->insert(retry_queue_->end(), std::make_move_iterator(batch.begin()),
                         std::make_move_iterator(batch.end()));
    return;
  }
  // Only the tail of the batch, its newest part, is kept. With an empty queue and 1010 events,
  // keep is 1000 and the first 10 are dropped. Since queued + n exceeds the limit here, keep is
  // smaller than n and the iterator stays in range.
  const size_t keep = kMaxRetryEvents - std::min(queued, kMaxRetryEvents);
  retry_queue_->insert(retry_queue_->end(), std::make_move_iterator(batch.end() - keep),
                       std::make_move_iterator(batch.end()));
  WriteStderrLine("[Telemetry] Warning: Retry queue size limit reached, discarding " +
                  Decimal(static_cast<long long>(n - keep)) + " older events.");
  // Takes errors_mutex_ while retry_mutex_ is held. Flush releases errors_mutex_ before it takes
  // retry_mutex_, and that order must stay so to avoid a deadlock.
  RecordError("Retry queue size limit reached, discarding older events.");
}

// Any status outside 200 to 299, redirects included, counts as a failure and is retried like a
// transport error. With the default pauses, three transfers that each reach the 10-second limit
// take 33 seconds in all.
bool TelemetryAggregator::SendEvents(const EventList& events) {
  if (events.empty()) return true;

  json document = json::object();
  // The events are copied into the document, so the caller's batch is still whole if it has to be
  // queued again.
  document["events"] = static_cast<const std::vector<json>&>(events);
  // Text that is not UTF-8 (a server's message in another encoding) must not
  // make the serialiser throw inside the worker or a destructor.
  const std::string body = document.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string key_header = "x-api-key: " + api_key_;

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    {
      std::lock_guard<std::mutex> lock(curl_mutex_);
      CURL* curl = static_cast<CURL*>(curl_);
      curl_easy_setopt(curl, CURLOPT_URL, settings_.url.c_str());
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // libcurl keeps this pointer without copying the data, so body has to outlive every attempt;
      // it is declared outside the loop for that reason.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardResponseBody);

      std::unique_ptr<curl_slist, SlistFree> headers(
          curl_slist_append(nullptr, "Content-Type: application/json"));
      // Appending to an existing list returns the same head, or null on failure with the list
      // unchanged. Ownership therefore stays with headers, and with_key only tells whether the
      // append worked.
      curl_slist* with_key = headers ? curl_slist_append(headers.get(), key_header.c_str()) : nullptr;
      CURLcode result = CURLE_OUT_OF_MEMORY;
      if (with_key != nullptr) {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        result = curl_easy_perform(curl);
        // The handle must let go of the list before it is freed, or it would keep a dangling
        // pointer.
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
      }
      headers.reset();

      if (result != CURLE_OK) {
        WriteStderrLine(std::string("[Telemetry] CURL error: ") + curl_easy_strerror(result) +
                        " on attempt " + Decimal(attempt));
      } else {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200 && code <= 299) return true;
        WriteStderrLine("[Telemetry] HTTP error " + Decimal(code) + " on attempt " + Decimal(attempt));
      }
    }
    // The pause comes after curl_mutex_ is released, and there is none after the last attempt.
    if (attempt == 1) {
      std::this_thread::sleep_for(settings_.first_retry_pause);
    } else if (attempt == 2) {
      std::this_thread::sleep_for(settings_.second_retry_pause);
    }
  }
  return false;
}

}  // namespace velquin::internal
